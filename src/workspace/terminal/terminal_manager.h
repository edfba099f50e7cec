// The terminal manager: the table of live terminals, their ids, and what every
// terminal operation shares (event sinks, preferences, the saved-terminal
// store, the pseudo-terminal backend, the terminals' threads, the process
// probe and what the metrics keep between calls). A copy of
// the manager shares all of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "platform/process/jobs.h"
#include "common/result.h"
#include "notch/agents/agent_recognition.h"
#include "notch/agents/process_probe.h"
#include "platform/pty.h"
#include "workspace/terminal/bounded_queue.h"
#include "workspace/terminal/terminal_output.h"
#include "workspace/terminal/terminal_prefs.h"
#include "workspace/terminal/terminal_records.h"
#include "workspace/terminal/terminal_threads.h"

namespace velmor::terminal {

struct TermSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const TermSize&) const = default;
};

// One queued write to a terminal's input.
using InputSender = Sender<std::string>;

// One live terminal.
struct TerminalEntry {
  ViewOwner owner;
  InputSender input;
  TerminalInfo info;
  SteadyClock::time_point started_at;
  std::optional<SteadyClock::time_point> remote_deadline;
  std::unique_ptr<platform::Pty> master;         // resizing; releasing it closes the terminal
  std::shared_ptr<platform::PtyProcess> killer;  // the shell process
  std::shared_ptr<TerminalOutput> output;
  std::shared_ptr<process::KillOnCloseJob> job;  // the only lasting strong reference
  std::optional<TermSize> local_size;            // what the desktop last asked for
};

struct TerminalTable {
  std::map<uint32_t, TerminalEntry> entries;
  uint32_t last_id = 0;
};

struct LockedTable {
  std::mutex mu;
  TerminalTable table;
};

// The history file of a tagged terminal: appends every published batch.
class OutputJournal {
 public:
  virtual ~OutputJournal() = default;
  virtual void append(std::string_view bytes) = 0;
};

class SavedStore;
class TerminalLoops;

// One process's CPU time at a moment (the metrics' share between two calls).
struct CpuSample {
  uint64_t cpu_time_ns = 0;
  SteadyClock::time_point taken_at;
};

// What the metrics keep between calls, each behind its own lock; the
// autosave's agent lookup shares the details cache.
struct MetricsState {
  std::mutex cpu_mu;
  std::map<uint32_t, CpuSample> cpu_samples;
  std::mutex details_mu;
  agents::ProcessDetailsCache process_details;
  mutable std::mutex codex_mu;
  std::vector<std::filesystem::path> codex_homes;
};

// The kill-on-close job of a terminal's child, which leads its own session.
// A child that has already ended (a zombie nobody but its terminal reaps)
// still gets one: its id cannot be reused yet, and whatever it left running
// in its session must end with the terminal.
Result<std::shared_ptr<process::KillOnCloseJob>> attach_terminal_job(pid_t pid);

// What the manager needs of the system; tests replace parts of it.
struct TerminalBackend {
  platform::PtyOpener open_pty = platform::open_system_pty;
  std::function<Result<std::shared_ptr<process::KillOnCloseJob>>(pid_t)> attach_job = attach_terminal_job;
  // The wait between a kill and the termination of the terminal's job.
  std::chrono::milliseconds kill_grace{400};
  // How long the pump still takes output after the process has ended, so that
  // its last words reach the views before the exit.
  std::chrono::milliseconds exit_drain{250};
  // The monotonic clock of view leases.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // The process probe of the terminals; none makes one over a table of its own.
  std::shared_ptr<agents::ProcessProbe> probe;
};

class TerminalManager {
 public:
  static constexpr const char* kStateType = "TerminalManager";

  TerminalManager(std::filesystem::path home, app::EventSink exit_sink, app::EventSink view_sink, PrefsReader prefs,
                  std::shared_ptr<SavedStore> saved = nullptr,
                  std::shared_ptr<TerminalBackend> backend = std::make_shared<TerminalBackend>());

  // Table operations; each holds the table lock for its own duration.
  uint32_t allocate_terminal_id() const;
  void insert_terminal(TerminalEntry entry) const;
  std::optional<TerminalEntry> remove_terminal_entry(uint32_t id) const;
  // The output and a copy of the record, or "native.error.sessionEnded".
  Result<std::pair<std::shared_ptr<TerminalOutput>, TerminalInfo>> terminal_handle(uint32_t id) const;
  // Every record, ascending by id.
  std::vector<TerminalInfo> list_terminal_infos() const;

  TerminalPrefs prefs_snapshot() const { return prefs ? prefs() : TerminalPrefs{}; }
  // The Codex configuration folders the last metrics call found (a copy).
  std::vector<std::filesystem::path> codex_folders_snapshot() const;

  std::filesystem::path home;
  std::shared_ptr<LockedTable> table;
  app::EventSink exit_sink;
  app::EventSink view_sink;
  std::shared_ptr<std::atomic<bool>> shutdown_flag;
  PrefsReader prefs;
  std::shared_ptr<SavedStore> saved;
  std::shared_ptr<TerminalBackend> backend;
  std::shared_ptr<TerminalThreads> threads;
  std::shared_ptr<agents::ProcessProbe> probe;
  std::shared_ptr<MetricsState> metrics;
  // The tick and autosave loops once started (setup); they outlive no copy.
  std::shared_ptr<TerminalLoops> loops;
};

// The entry of a live id; the caller holds the table lock while using it.
TerminalEntry* find_terminal(TerminalTable& table, uint32_t id);

// The text of "native.error.sessionEnded".
std::string session_ended();

}  // namespace velmor::terminal
