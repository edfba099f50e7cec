#include "workspace/terminal/terminal_spawn.h"

#include <cerrno>
#include <cstring>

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

Result<TerminalInfo> spawn_terminal(const TerminalManager& m, SpawnRequest req) {
  using R = Result<TerminalInfo>;
  TerminalPrefs prefs = m.prefs_snapshot();
  ShellProbe shell = resolve_default_shell(prefs);
  auto folder = resolve_terminal_cwd(req.cwd, m.home, inherited_working_folder());
  if (!folder) return R::fail_text(app::tr("native.error.folderNotFoundPath", {{"path", req.cwd}}));
  const std::string cwd_text = lossy_utf8(folder->string());
  const TermSize size = clamp_spawn_size(req.cols, req.rows);

  platform::PtyCommand cmd{shell.path, shell.args, folder->string(), build_terminal_environment(prefs, m.home, true)};
  auto pty = m.backend->open_pty(platform::PtySize{size.cols, size.rows});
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
  const SubscriberKey first = req.remote ? SubscriberKey::remote(*req.remote) : SubscriberKey::local();
  auto output = std::make_shared<TerminalOutput>(first, req.channel);
  auto [pump_tx, pump_rx] = make_queue<PumpMessage>(kQueueCapacity);
  auto [input_tx, input_rx] = make_queue<std::string>(kQueueCapacity);
  auto gate = std::make_shared<PumpGate>();

  // The four threads start before the terminal is listed, so that a refused
  // thread leaves nothing behind: no id taken, no entry, no record.
  bool threads_ok =
      m.threads->start([st = std::make_shared<ReaderState>(ReaderState{
                            std::move(*reader), pump_tx, cursor_position_reply(req.cursor_row, req.cursor_col),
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

  TerminalInfo info;
  bool listed = false;
  try {
    std::unique_ptr<OutputJournal> journal;
    if (m.saved) journal = m.saved->open_journal(req.tag);

    info.id = m.allocate_terminal_id();
    info.tag = req.tag;
    info.cwd = cwd_text;
    info.shell = shell.path;
    info.shell_flavor = shell.flavor;
    info.pid = child->pid();
    info.cols = size.cols;
    info.rows = size.rows;
    info.view = ViewLease{"local", 1, 1, info.id, size.cols, size.rows};

    TerminalEntry entry;
    entry.owner = ViewOwner::local();
    entry.input = std::move(input_tx);
    entry.info = clone_terminal_info(info);
    entry.started_at = SteadyClock::now();
    entry.master = std::move(*pty);
    entry.killer = child;
    entry.output = output;
    entry.job = std::move(job);
    if (!req.remote) entry.local_size = size;
    m.insert_terminal(std::move(entry));
    listed = true;

    if (m.saved) m.saved->save_record(info.tag, info.cwd, size);
    gate->open(info.id, std::move(journal));
  } catch (...) {
    // The pump must not wait for a terminal that never comes, nor the child
    // outlive a spawn that failed.
    gate->abort();
    if (listed) (void)m.remove_terminal_entry(info.id);
    end_child();
    throw;
  }
  return info;
}

}  // namespace velmor::terminal
