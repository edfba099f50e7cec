// The terminal manager: the table of live terminals, their ids, and what every
// terminal operation shares (event sinks, preferences, the saved-terminal
// store, the pseudo-terminal backend, the terminals' threads, the process
// probe and what the metrics keep between calls). A copy of
// the manager shares all of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "platform/process/jobs.h"
#include "common/result.h"
#include "agents/agent_recognition.h"
#include "agents/process_probe.h"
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
  // The shell's folder in the last record written for the terminal (it follows
  // the shell's cd); the folder it was spawned in until one is.
  std::optional<std::string> saved_cwd;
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

// The text of "native.error.sessionEnded".
std::string session_ended();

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

// The shell started with the program for the page's first terminal
// (terminal_spawn.cpp): started, then held unlisted until a spawn it fits takes
// it, a spawn it does not fit or the program's exit lets it go, or it has waited
// long enough.
struct StartedShell;
struct WarmShellSlot {
  enum class State { Idle, Starting, Ready, Done };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Idle;
  std::shared_ptr<StartedShell> shell;  // while Ready
};

class TerminalManager {
  // The live terminals by id and the last id given out, behind one lock.
  class TerminalTable;

 public:
  static constexpr const char* kStateType = "TerminalManager";

  TerminalManager(std::filesystem::path home, app::EventSink exit_sink, app::EventSink view_sink, PrefsReader prefs,
                  std::shared_ptr<SavedStore> saved = nullptr,
                  std::shared_ptr<TerminalBackend> backend = std::make_shared<TerminalBackend>());

  // A reference to the table that does not keep it alive: the background
  // loops hold one and end with the table.
  class WeakTable {
   public:
    WeakTable() = default;
    bool expired() const { return table_.expired(); }
    // As the manager's; a table that is gone has no terminal.
    template <class Fn>
    auto with_terminal(uint32_t id, Fn&& fn) const {
      return TerminalManager::with_entry(table_.lock(), id, std::forward<Fn>(fn));
    }
    // As the manager's; false (and fn never runs) once the table is gone.
    bool for_each_terminal(const std::function<void(TerminalEntry&)>& fn) const;

   private:
    friend class TerminalManager;
    explicit WeakTable(std::weak_ptr<TerminalTable> table) : table_(std::move(table)) {}
    std::weak_ptr<TerminalTable> table_;
  };

  // Every operation on the table holds its lock for its own duration only. The
  // functions given to with_terminal and for_each_terminal run under it: they
  // must not call back into the manager nor wait on anything slow (copy the
  // handles they need out and use them after).

  // Runs fn on the live terminal `id` and returns what it returns, as a Result
  // (fn may return a Result itself, or nothing for a Status); an id that is not
  // live gives "native.error.sessionEnded".
  template <class Fn>
  auto with_terminal(uint32_t id, Fn&& fn) const {
    return with_entry(table_, id, std::forward<Fn>(fn));
  }
  // Runs fn on every live terminal, ascending by id.
  void for_each_terminal(const std::function<void(TerminalEntry&)>& fn) const;
  bool has_terminal(uint32_t id) const;
  size_t terminal_count() const;
  WeakTable weak_table() const { return WeakTable(table_); }

  uint32_t allocate_terminal_id() const;
  // Lists the entry under its record's id, in place of any entry there.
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
  std::shared_ptr<WarmShellSlot> warm;

 private:
  template <class T>
  struct IsResult : std::false_type {};
  template <class T>
  struct IsResult<Result<T>> : std::true_type {};

  // Runs fn under the lock on the live entry `id`; false when there is none
  // (or no table).
  static bool visit(const std::shared_ptr<TerminalTable>& table, uint32_t id,
                    const std::function<void(TerminalEntry&)>& fn);

  template <class Fn>
  static auto with_entry(const std::shared_ptr<TerminalTable>& table, uint32_t id, Fn&& fn) {
    using R = std::invoke_result_t<Fn&, TerminalEntry&>;
    if constexpr (std::is_void_v<R>) {
      if (!visit(table, id, [&](TerminalEntry& e) { fn(e); })) return Status::fail_text(session_ended());
      return ok_status();
    } else {
      using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
      std::optional<Out> out;
      if (!visit(table, id, [&](TerminalEntry& e) { out.emplace(fn(e)); })) return Out::fail_text(session_ended());
      return std::move(*out);
    }
  }

  std::shared_ptr<TerminalTable> table_;
};

}  // namespace velmor::terminal
