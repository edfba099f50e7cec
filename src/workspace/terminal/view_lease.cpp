#include "workspace/terminal/view_lease.h"

#include <algorithm>

#include "app/i18n.h"

namespace velmor::terminal {

Result<ViewLease> apply_view(TerminalEntry& e, ViewOwner owner, TermSize size, bool new_lease) {
  if (!e.master || !e.master->resize(platform::PtySize{size.cols, size.rows}))
    return Result<ViewLease>::fail_text(app::tr("native.error.terminalResize"));
  ViewLease lease;
  if (e.info.view) {
    lease.lease_id = e.info.view->lease_id + (new_lease ? 1 : 0);
    lease.revision = e.info.view->revision + 1;
  }
  e.info.cols = size.cols;
  e.info.rows = size.rows;
  lease.owner = owner.is_local() ? "local" : "remote";
  lease.id = e.info.id;
  lease.cols = size.cols;
  lease.rows = size.rows;
  e.info.view = lease;
  e.owner = owner;
  if (owner.is_local())
    e.remote_deadline.reset();
  else
    e.remote_deadline = SteadyClock::now() + kRemoteLease;
  return lease;
}

Status validate_terminal_size(uint16_t cols, uint16_t rows) {
  if (cols < 2 || cols > 500 || rows < 1 || rows > 300) return text_error(app::tr("native.error.terminalSize"));
  return ok_status();
}

Status resize_terminal(const TerminalManager& m, uint32_t id, uint16_t cols, uint16_t rows) {
  std::optional<ViewLease> changed;
  {
    std::lock_guard lk(m.table->mu);
    auto* e = find_terminal(m.table->table, id);
    if (!e) return text_error(session_ended());
    TermSize size{std::clamp<uint16_t>(cols, 2, 500), std::clamp<uint16_t>(rows, 1, 300)};
    e->local_size = size;
    if (!e->owner.is_local() || (size.cols == e->info.cols && size.rows == e->info.rows)) return ok_status();
    auto lease = apply_view(*e, ViewOwner::local(), size, false);
    if (!lease) return Status::fail(lease.error());
    changed = *lease;
  }
  m.view_sink(nlohmann::json(serialize_view_lease(*changed)));
  return ok_status();
}

}  // namespace velmor::terminal
