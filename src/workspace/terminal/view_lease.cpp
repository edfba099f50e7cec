/*
 * Decides who holds a terminal's view, the desktop or a remote subscriber, and at which size the
 * terminal runs. Claims, renewals, releases, desktop resizes and expiry all change the view
 * through apply_view(), which resizes the pseudo-terminal and rewrites the lease in the entry. The
 * resulting leases are collected inside the table calls and sent to the view sink after those
 * return; expire_views() hands them to its caller instead. A lease id names one holding of the
 * view, and the revision rises with each change.
 */
#include "workspace/terminal/view_lease.h"

#include <algorithm>

#include "app/i18n.h"
#include "workspace/terminal/terminal_loops.h"

namespace velmor::terminal {

namespace {

void emit_all(const TerminalManager& m, const std::vector<ViewLease>& leases) {
  for (const auto& l : leases) m.view_sink.ordered(serialize_view_lease(l));
}

// Without a recorded desktop size, the size the terminal has now is kept.
TermSize desktop_size(const TerminalEntry& e) { return e.local_size.value_or(TermSize{e.info.cols, e.info.rows}); }

// Back to the desktop with a new lease; a failure leaves the view as it was.
std::optional<ViewLease> return_to_desktop(TerminalEntry& e, SteadyClock::time_point now) {
  auto lease = apply_view(e, ViewOwner::local(), desktop_size(e), true, now);
  if (!lease) return std::nullopt;
  return *lease;
}

}  // namespace

Result<ViewLease> apply_view(TerminalEntry& e, ViewOwner owner, TermSize size, bool new_lease,
                             SteadyClock::time_point now) {
  // The resize comes first, so a failure returns with the lease, owner, size and deadline
  // untouched.
  if (!e.master || !e.master->resize(platform::PtySize{size.cols, size.rows}))
    return Result<ViewLease>::fail_text(app::tr("native.error.terminalResize"));
  ViewLease lease;
  // With lease 1 at revision 1, a claim gives lease 2, revision 2; a renewal then gives lease 2,
  // revision 3; the return to the desktop gives lease 3, revision 4. Without an earlier view the
  // defaults of 1 and 1 stand.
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
  // Only a remote holder has a deadline, and each claim or renewal sets it anew from `now`; the
  // desktop's view does not run out.
  if (owner.is_local())
    e.remote_deadline.reset();
  else
    e.remote_deadline = now + kRemoteLease;
  return lease;
}

Status validate_terminal_size(uint16_t cols, uint16_t rows) {
  if (cols < 2 || cols > 500 || rows < 1 || rows > 300) return text_error(app::tr("native.error.terminalSize"));
  return ok_status();
}

Status resize_terminal(const TerminalManager& m, uint32_t id, uint16_t cols, uint16_t rows) {
  // Clamps where validate_terminal_size() refuses: 0 by 0 becomes 2 by 1, and 600 by 400 becomes
  // 500 by 300.
  const TermSize size{std::clamp<uint16_t>(cols, 2, 500), std::clamp<uint16_t>(rows, 1, 300)};
  auto changed = m.with_terminal(id, [&](TerminalEntry& e) -> Result<std::optional<ViewLease>> {
    // Recorded even while a remote holds the view, since desktop_size() reads it when the view
    // comes back.
    e.local_size = size;
    // The empty optional means success with nothing to announce.
    if (!e.owner.is_local() || (size.cols == e.info.cols && size.rows == e.info.rows))
      return std::optional<ViewLease>();
    auto lease = apply_view(e, ViewOwner::local(), size, false, m.backend->now());
    if (!lease) return Result<std::optional<ViewLease>>::fail(lease.error());
    return std::optional<ViewLease>(*lease);
  });
  if (!changed) return Status::fail(changed.error());
  if (*changed) m.view_sink.ordered(serialize_view_lease(**changed));
  return ok_status();
}

bool subscriber_still_attached(const TerminalOutput& output, ViewOwner owner) {
  if (owner.is_local()) return true;
  if (output.closed()) return false;
  return output.has_subscriber(owner);
}

// The owner, the lease id, the deadline and the subscription must all hold. A deadline equal to
// `now` has already passed.
bool holds_view_lease(const TerminalEntry& e, ViewOwner owner, uint64_t lease_id, SteadyClock::time_point now) {
  if (!(e.owner == owner)) return false;
  if (!e.info.view || e.info.view->lease_id != lease_id) return false;
  if (e.remote_deadline && *e.remote_deadline <= now) return false;
  return e.output && subscriber_still_attached(*e.output, owner);
}

Result<ViewLease> claim_view(const TerminalManager& m, uint32_t id, ViewOwner owner, uint16_t cols, uint16_t rows) {
  if (auto st = validate_terminal_size(cols, rows); !st) return Result<ViewLease>::fail(st.error());
  auto lease = m.with_terminal(id, [&](TerminalEntry& e) -> Result<ViewLease> {
    // A remote must be subscribed to the output before it may claim. The present owner is not
    // asked: the new lease id makes the earlier holder's renewals fail.
    if (!e.output || !subscriber_still_attached(*e.output, owner))
      return Result<ViewLease>::fail_text(app::tr("native.error.subscribeBeforeControl"));
    auto r = apply_view(e, owner, TermSize{cols, rows}, true, m.backend->now());
    if (r && owner.is_local()) e.local_size = TermSize{cols, rows};
    return r;
  });
  if (lease) emit_all(m, {*lease});
  // The tick sleeps while no phone holds a view.
  if (lease && !owner.is_local() && m.loops) m.loops->remote_view_claimed();
  return lease;
}

Result<ViewLease> renew_view(const TerminalManager& m, uint32_t id, ViewOwner owner, uint64_t lease_id, uint16_t cols,
                             uint16_t rows) {
  if (auto st = validate_terminal_size(cols, rows); !st) return Result<ViewLease>::fail(st.error());
  auto lease = m.with_terminal(id, [&](TerminalEntry& e) -> Result<ViewLease> {
    const auto now = m.backend->now();
    if (!holds_view_lease(e, owner, lease_id, now))
      return Result<ViewLease>::fail_text(app::tr("native.error.controlExpired"));
    // Keeps the lease id, so the holder can go on renewing with the one it has, and moves a
    // remote's deadline forward.
    auto r = apply_view(e, owner, TermSize{cols, rows}, false, now);
    if (r && owner.is_local()) e.local_size = TermSize{cols, rows};
    return r;
  });
  if (lease) emit_all(m, {*lease});
  return lease;
}

Result<ViewLease> release_view(const TerminalManager& m, uint32_t id, ViewOwner owner, uint64_t lease_id) {
  auto lease = m.with_terminal(id, [&](TerminalEntry& e) -> Result<ViewLease> {
    const auto now = m.backend->now();
    if (!holds_view_lease(e, owner, lease_id, now))
      return Result<ViewLease>::fail_text(app::tr("native.error.controlExpired"));
    // A failed resize comes back as the error and leaves the caller holding its lease.
    return apply_view(e, ViewOwner::local(), desktop_size(e), true, now);
  });
  if (lease) emit_all(m, {*lease});
  return lease;
}

std::optional<ViewLease> check_view_expiry(TerminalEntry& e, SteadyClock::time_point now) {
  if (e.owner.is_local()) return std::nullopt;
  const bool expired = e.remote_deadline && *e.remote_deadline <= now;
  if (!expired && e.output && subscriber_still_attached(*e.output, e.owner)) return std::nullopt;
  // If the resize fails, the owner stays remote and a later check tries again.
  return return_to_desktop(e, now);
}

std::optional<ViewLease> revert_view_if_owner_gone(ViewOwner owner, TerminalEntry& e, SteadyClock::time_point now) {
  // Leaves the view alone when somebody else has claimed it since. Unlike check_view_expiry(),
  // this looks at the subscription and not at the deadline.
  if (owner.is_local() || !(e.owner == owner)) return std::nullopt;
  if (e.output && subscriber_still_attached(*e.output, owner)) return std::nullopt;
  return return_to_desktop(e, now);
}

void release_views_of_subscriber(const TerminalManager& m, uint64_t subscriber) {
  std::vector<ViewLease> leases;
  const auto now = m.backend->now();
  m.for_each_terminal([&](TerminalEntry& e) {
    if (auto l = revert_view_if_owner_gone(ViewOwner::remote(subscriber), e, now)) leases.push_back(*l);
  });
  emit_all(m, leases);
}

void detach_subscriber_everywhere(const TerminalManager& m, uint64_t subscriber) {
  std::vector<std::shared_ptr<TerminalOutput>> outputs;
  m.for_each_terminal([&](TerminalEntry& e) {
    if (e.output) outputs.push_back(e.output);
  });
  // The subscriber must be removed before the views are released, because a view goes back only
  // once its owner is no longer attached. The outputs are held by shared pointers, so they stay
  // alive after the table pass.
  for (auto& o : outputs) o->remove_subscriber(SubscriberKey::remote(subscriber));
  release_views_of_subscriber(m, subscriber);
}

std::vector<ViewLease> expire_views(const TerminalManager::WeakTable& table, SteadyClock::time_point now,
                                    bool* remote_left) {
  std::vector<ViewLease> leases;
  bool remote = false;
  table.for_each_terminal([&](TerminalEntry& e) {
    if (auto l = check_view_expiry(e, now)) leases.push_back(*l);
    // Read after the expiry check, so a view just returned no longer counts, while one whose
    // return failed still does.
    if (!e.owner.is_local()) remote = true;
  });
  if (remote_left) *remote_left = remote;
  return leases;
}

}  // namespace velmor::terminal
