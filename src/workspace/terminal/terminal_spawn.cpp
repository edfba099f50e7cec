#include "workspace/terminal/terminal_spawn.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "app/i18n.h"
#include "workspace/terminal/output_pump.h"
#include "workspace/terminal/saved_store.h"
#include "workspace/terminal/shell.h"
#include "workspace/terminal/terminal_environment.h"
#include "workspace/terminal/terminal_input.h"

namespace velmor::terminal {

TermSize clamp_spawn_size(uint16_t cols, uint16_t rows) {
  return TermSize{cols < 3 ? uint16_t(2) : cols, rows < 2 ? uint16_t(1) : rows};
}

namespace {

// How long the shell started with the program waits for the page's first
// terminal; a page that restores or attaches its terminals never asks for it.
constexpr auto kWarmHold = std::chrono::seconds(60);
// How long a spawn waits for that shell while it is still starting.
constexpr auto kWarmWait = std::chrono::seconds(3);

}  // namespace

// What a shell is started with: its folder, program, environment, size and
// the cursor position its start-up query is answered with.
struct ShellPlan {
  std::string folder;
  std::string cwd_text;
  ShellProbe shell;
  std::vector<std::string> env;
  TermSize size;
  uint16_t cursor_row = 1;
  uint16_t cursor_col = 1;
};

// A shell started and not yet listed: everything a terminal has but its id,
// its tag, its record and its view's channel. The pump holds its output until
// the gate opens.
struct StartedShell {
  ShellPlan plan;
  std::unique_ptr<platform::Pty> master;
  std::shared_ptr<platform::PtyProcess> child;
  std::shared_ptr<process::KillOnCloseJob> job;
  std::shared_ptr<TerminalOutput> output;
  InputSender input;
  std::shared_ptr<PumpGate> gate;

  // Ends the child and everything it started; the threads see their end.
  void abandon() {
    gate->abort();
    (void)child->kill();
    (void)child->wait();
    if (job) job->terminate();
  }
};

namespace {

Result<ShellPlan> plan_shell(const TerminalManager& m, const std::string& cwd, uint16_t cols, uint16_t rows,
                             uint16_t cursor_row, uint16_t cursor_col) {
  TerminalPrefs prefs = m.prefs_snapshot();
  auto folder = resolve_terminal_cwd(cwd, m.home, inherited_working_folder());
  if (!folder) return Result<ShellPlan>::fail_text(app::tr("native.error.folderNotFoundPath", {{"path", cwd}}));
  ShellPlan plan;
  plan.shell = resolve_default_shell(prefs);
  plan.folder = folder->string();
  plan.cwd_text = lossy_utf8(plan.folder);
  plan.env = build_terminal_environment(prefs, m.home, true);
  plan.size = clamp_spawn_size(cols, rows);
  plan.cursor_row = cursor_row;
  plan.cursor_col = cursor_col;
  return plan;
}

// The shell, its pseudo-terminal, its job and its four threads; `first` is the
// output's first subscriber (its channel may come later: adopt_channel()).
Result<std::shared_ptr<StartedShell>> start_shell(const TerminalManager& m, ShellPlan plan, SubscriberKey first,
                                                  std::shared_ptr<app::OutputChannel> channel) {
  using R = Result<std::shared_ptr<StartedShell>>;
  platform::PtyCommand cmd{plan.shell.path, plan.shell.args, plan.folder, plan.env};
  auto pty = m.backend->open_pty(platform::PtySize{plan.size.cols, plan.size.rows});
  if (!pty) return R::fail_text(app::tr("native.error.ptyOpen", {{"error", error_text(pty.error())}}));
  auto started = (*pty)->spawn(cmd);
  if (!started) return R::fail_text(app::tr("native.error.shellStart", {{"error", error_text(started.error())}}));
  std::shared_ptr<platform::PtyProcess> child = std::move(*started);
  // From here on every failure ends the child and reaps it before returning.
  auto end_child = [&] {
    (void)child->kill();
    (void)child->wait();
  };

  std::shared_ptr<process::KillOnCloseJob> job;
  if (auto pid = child->pid()) {
    auto j = m.backend->attach_job(static_cast<pid_t>(*pid));
    if (!j) {
      end_child();
      return R::fail_text(app::tr("native.error.ptyIsolate", {{"error", error_text(j.error())}}));
    }
    job = std::move(*j);
  }
  (*pty)->release_slave();
  auto reader = (*pty)->reader();
  if (!reader) {
    end_child();
    return R::fail(reader.error());
  }
  auto writer = (*pty)->writer();
  if (!writer) {
    end_child();
    return R::fail(writer.error());
  }

  // Declared before the pump's queue: when no pump takes it, it fires after the
  // queue is gone and the reader ends.
  ReaderWake reader_wake((*reader)->waker());
  auto output = std::make_shared<TerminalOutput>(first, std::move(channel));
  auto [pump_tx, pump_rx] = make_queue<PumpMessage>(kQueueCapacity);
  auto [input_tx, input_rx] = make_queue<std::string>(kQueueCapacity);
  auto gate = std::make_shared<PumpGate>();

  // The four threads start before the terminal is listed, so that a refused
  // thread leaves nothing behind: no id taken, no entry, no record.
  bool threads_ok =
      m.threads->start([st = std::make_shared<ReaderState>(ReaderState{
                            std::move(*reader), pump_tx, cursor_position_reply(plan.cursor_row, plan.cursor_col),
                            input_tx})]() mutable { pty_reader_loop(std::move(*st)); }) &&
      m.threads->start([child, tx = pump_tx]() { terminal_child_waiter(child, tx); }) &&
      m.threads->start([rx = std::make_shared<Receiver<std::string>>(std::move(input_rx)),
                        w = std::shared_ptr<platform::PtyWriter>(std::move(*writer))]() {
        terminal_input_writer(std::move(*rx), *w);
      }) &&
      m.threads->start(
          [st = std::make_shared<PumpState>(PumpState{std::move(reader_wake), std::move(pump_rx), m, output, gate})]() {
            terminal_output_pump(std::move(*st));
          });
  pump_tx.reset();
  if (!threads_ok) {
    gate->abort();
    end_child();
    return R::fail_text(app::tr("native.error.shellStart", {{"error", std::strerror(EAGAIN)}}));
  }

  auto shell = std::make_shared<StartedShell>();
  shell->plan = std::move(plan);
  shell->master = std::move(*pty);
  shell->child = std::move(child);
  shell->job = std::move(job);
  shell->output = std::move(output);
  shell->input = std::move(input_tx);
  shell->gate = std::move(gate);
  return shell;
}

// Lists a started shell: its id, its entry, its record and journal; then its
// output flows.
Result<TerminalInfo> list_shell(const TerminalManager& m, StartedShell& s, const SpawnRequest& req) {
  TerminalInfo info;
  bool listed = false;
  try {
    std::unique_ptr<OutputJournal> journal;
    if (m.saved) journal = m.saved->open_journal(req.tag);

    info.id = m.allocate_terminal_id();
    info.tag = req.tag;
    info.cwd = s.plan.cwd_text;
    info.shell = s.plan.shell.path;
    info.shell_flavor = s.plan.shell.flavor;
    info.pid = s.child->pid();
    info.cols = s.plan.size.cols;
    info.rows = s.plan.size.rows;
    info.view = ViewLease{"local", 1, 1, info.id, s.plan.size.cols, s.plan.size.rows};

    TerminalEntry entry;
    entry.owner = ViewOwner::local();
    entry.input = std::move(s.input);
    entry.info = clone_terminal_info(info);
    entry.started_at = SteadyClock::now();
    entry.master = std::move(s.master);
    entry.killer = s.child;
    entry.output = s.output;
    entry.job = std::move(s.job);
    if (!req.remote) entry.local_size = s.plan.size;
    m.insert_terminal(std::move(entry));
    listed = true;

    if (m.saved) m.saved->save_record(info.tag, info.cwd, s.plan.size);
    s.gate->open(info.id, std::move(journal));
  } catch (...) {
    // The pump must not wait for a terminal that never comes, nor the child
    // outlive a spawn that failed.
    if (listed) (void)m.remove_terminal_entry(info.id);
    s.abandon();
    throw;
  }
  return info;
}

// The shell started with the program, when it is there (waiting a little for
// one still starting); from then on there is none. Null when there is none.
std::shared_ptr<StartedShell> take_warm_shell(const TerminalManager& m) {
  auto& slot = *m.warm;
  std::unique_lock lk(slot.mu);
  if (slot.state == WarmShellSlot::State::Idle || slot.state == WarmShellSlot::State::Done) {
    slot.state = WarmShellSlot::State::Done;
    return nullptr;
  }
  slot.cv.wait_for(lk, kWarmWait, [&] { return slot.state != WarmShellSlot::State::Starting; });
  // One still starting is let go by its own thread once it is up.
  slot.state = WarmShellSlot::State::Done;
  slot.cv.notify_all();
  return std::exchange(slot.shell, nullptr);
}

bool fits(const ShellPlan& warm, const ShellPlan& plan) {
  return warm.folder == plan.folder && warm.shell.path == plan.shell.path && warm.shell.args == plan.shell.args &&
         warm.env == plan.env && warm.cursor_row == plan.cursor_row && warm.cursor_col == plan.cursor_col;
}

}  // namespace

void start_warm_shell(const TerminalManager& m) {
  auto slot = m.warm;
  {
    std::lock_guard lk(slot->mu);
    if (slot->state != WarmShellSlot::State::Idle) return;
    slot->state = WarmShellSlot::State::Starting;
  }
  const bool started = m.threads->start([m, slot] {
    std::shared_ptr<StartedShell> shell;
    if (auto plan = plan_shell(m, "", kWarmCols, kWarmRows, 1, 1)) {
      if (auto s = start_shell(m, std::move(*plan), SubscriberKey::local(), nullptr)) shell = std::move(*s);
    }
    std::unique_lock lk(slot->mu);
    if (slot->state != WarmShellSlot::State::Starting || !shell) {
      slot->state = WarmShellSlot::State::Done;
      slot->cv.notify_all();
      lk.unlock();
      if (shell) shell->abandon();
      return;
    }
    slot->shell = shell;
    slot->state = WarmShellSlot::State::Ready;
    slot->cv.notify_all();
    slot->cv.wait_for(lk, kWarmHold, [&] { return slot->state == WarmShellSlot::State::Done; });
    slot->state = WarmShellSlot::State::Done;
    auto left = std::exchange(slot->shell, nullptr);
    lk.unlock();
    if (left) left->abandon();
  });
  if (!started) {
    std::lock_guard lk(slot->mu);
    slot->state = WarmShellSlot::State::Done;
    slot->cv.notify_all();
  }
}

void drop_warm_shell(const TerminalManager& m) {
  std::shared_ptr<StartedShell> left;
  {
    std::lock_guard lk(m.warm->mu);
    m.warm->state = WarmShellSlot::State::Done;
    left = std::exchange(m.warm->shell, nullptr);
    m.warm->cv.notify_all();
  }
  if (left) left->abandon();
}

Result<TerminalInfo> spawn_terminal(const TerminalManager& m, SpawnRequest req) {
  auto plan = plan_shell(m, req.cwd, req.cols, req.rows, req.cursor_row, req.cursor_col);
  if (!plan) return Result<TerminalInfo>::fail(plan.error());
  std::shared_ptr<StartedShell> shell;
  // The desktop's first shell is most often the one started with the program:
  // same folder, shell and environment. Anything else lets that one go.
  if (!req.remote) {
    if (auto warm = take_warm_shell(m)) {
      if (fits(warm->plan, *plan) && (warm->plan.size == plan->size ||
                                      warm->master->resize(platform::PtySize{plan->size.cols, plan->size.rows}))) {
        warm->plan.size = plan->size;
        warm->output->adopt_channel(SubscriberKey::local(), req.channel);
        shell = std::move(warm);
      } else {
        warm->abandon();
      }
    }
  }
  if (!shell) {
    const SubscriberKey first = req.remote ? SubscriberKey::remote(*req.remote) : SubscriberKey::local();
    auto started = start_shell(m, std::move(*plan), first, req.channel);
    if (!started) return Result<TerminalInfo>::fail(started.error());
    shell = std::move(*started);
  }
  return list_shell(m, *shell, req);
}

}  // namespace velmor::terminal
