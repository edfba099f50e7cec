#include "workspace/terminal/terminal_loops.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/thread_name.h"
#include "agents/agent_lookup.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/view_lease.h"

namespace velmor::terminal {

namespace {

// The tick's wait while no phone holds a view.
constexpr std::chrono::seconds kIdleTick{10};

struct Snapshot {
  std::string tag;
  std::string cwd;
  uint32_t id = 0;
  TermSize size;
  std::optional<uint32_t> pid;
};

}  // namespace

AutosaveReport autosave_pass(const AutosaveContext& ctx) {
  AutosaveReport report;
  if (ctx.table.expired()) {
    report.table_gone = true;
    return report;
  }
  if (!ctx.store) return report;
  auto exiting = [&] { return ctx.shutting_down && ctx.shutting_down->load(); };
  if (exiting()) return report;
  std::vector<Snapshot> snaps;
  const bool listed = ctx.table.for_each_terminal([&](TerminalEntry& e) {
    if (!tag_is_well_formed(e.info.tag)) return;
    snaps.push_back({e.info.tag, e.saved_cwd.value_or(e.info.cwd), e.info.id,
                     e.local_size.value_or(TermSize{e.info.cols, e.info.rows}), e.info.pid});
  });
  if (!listed) {
    report.table_gone = true;
    return report;
  }
  report.terminals = snaps.size();
  // One refresh of the process-wide table serves the whole pass: a refresh per
  // terminal costs a full /proc scan each and sees nothing new in between. An
  // agent's session changes only as processes start and end, and while none
  // has, the last snapshot serves.
  std::shared_ptr<agents::ProcessProbe> probe;
  for (const auto& s : snaps) {
    std::optional<agents::AgentSession> agent;
    std::string cwd = s.cwd;
    if (s.pid) {
      if (!probe) {
        probe = agents::shared_process_probe();
        probe->refresh_if_changed();
      }
      // The record follows the shell into the folder it is in now, where the
      // shell that restores the terminal starts; one that cannot be read, or
      // that is gone, leaves the last one found.
      if (auto now = probe->current_cwd(*s.pid)) {
        std::error_code ec;
        if (std::filesystem::is_directory(*now, ec)) cwd = std::move(*now);
      }
      std::vector<uint32_t> pids{*s.pid};
      for (uint32_t d : probe->descendants(*s.pid)) pids.push_back(d);
      std::lock_guard lk(ctx.metrics->details_mu);
      if (auto match = agents::agent_session_of_terminal(*probe, *s.pid, pids, ctx.metrics->process_details, ctx.home))
        agent = std::move(match->session);
    }
    auto record = make_saved_meta(s.tag, cwd, s.size.cols, s.size.rows, std::move(agent));
    // Once the terminal has ended, the record its end wrote is the last word.
    ctx.store->save_if_changed(record, [&] {
      // The agent was looked up before the exit's kill began, or nothing is written.
      if (exiting()) return false;
      auto same = ctx.table.with_terminal(s.id, [&](TerminalEntry& e) {
        if (e.info.pid != s.pid) return false;
        // The record the terminal's end writes keeps this folder.
        e.saved_cwd = cwd;
        return true;
      });
      return same && *same;
    });
  }
  return report;
}

TerminalLoops::TerminalLoops(const TerminalManager& m, LoopPeriods periods) {
  auto weak = m.weak_table();
  auto sink = m.view_sink;
  auto backend = m.backend;
  try {
    tick_ = std::jthread([this, weak, sink, backend, period = periods.tick](std::stop_token st) {
      set_thread_name("terminais-vistas");
      bool remote = true;  // until a pass has looked
      for (;;) {
        {
          std::unique_lock lk(mu_);
          if (remote) {
            if (wake_.wait_for(lk, st, period, [] { return false; }) || st.stop_requested()) return;
          } else {
            // Only a phone's view can lapse: with none, nothing is due until
            // one claims a view (which wakes the tick). The long wait still
            // ends the loop soon after the table is gone.
            wake_.wait_for(lk, st, kIdleTick, [this] { return remote_claimed_; });
            if (st.stop_requested()) return;
          }
          remote_claimed_ = false;
        }
        if (weak.expired()) return;
        try {
          auto leases = expire_views(weak, backend->now(), &remote);
          for (const auto& l : leases) sink.ordered(serialize_view_lease(l));
        } catch (...) {
          // The next tick tries again.
          remote = true;
        }
      }
    });
  } catch (const std::system_error&) {
  }
  if (!m.saved) return;
  AutosaveContext ctx{m.weak_table(), m.saved, m.home, m.metrics, m.shutdown_flag};
  try {
    autosave_ = std::jthread([this, ctx, period = periods.autosave](std::stop_token st) {
      set_thread_name("terminais-estado");
      for (;;) {
        {
          std::unique_lock lk(mu_);
          if (wake_.wait_for(lk, st, period, [] { return false; }) || st.stop_requested()) return;
        }
        try {
          if (autosave_pass(ctx).table_gone) return;
        } catch (...) {
          // A pass that fails is tried again at the next period.
        }
      }
    });
  } catch (const std::system_error&) {
  }
}

TerminalLoops::~TerminalLoops() { stop(); }

void TerminalLoops::remote_view_claimed() {
  {
    std::lock_guard lk(mu_);
    remote_claimed_ = true;
  }
  wake_.notify_all();
}

void TerminalLoops::stop() {
  tick_.request_stop();
  autosave_.request_stop();
  wake_.notify_all();
  if (tick_.joinable()) tick_.join();
  if (autosave_.joinable()) autosave_.join();
}

}  // namespace velmor::terminal
