/*
 * Keeps the terminals in one mutex-guarded table that the manager's const methods change through a
 * shared pointer. Entries are reached through callbacks that run under the lock, or handed out as
 * copies and moved values for use after it is released. A callback must therefore not call back
 * into the same table, because the mutex is not recursive. Removed and replaced entries are moved
 * out first, so that closing a terminal does not happen under the lock.
 */
#include "workspace/terminal/terminal_manager.h"

#include <map>
#include <mutex>

#include "app/i18n.h"
#include "common/atomic_file.h"
#include "agents/process_table.h"

namespace velmor::terminal {

// Covers a shell that ended before the job could be attached. If /proc shows the pid as a zombie
// that led its own session, a job is made for it anyway; otherwise the first attempt's failure is
// returned.
Result<std::shared_ptr<process::KillOnCloseJob>> attach_terminal_job(pid_t pid) {
  auto job = process::attach_kill_on_close_job(pid);
  if (job || pid <= 1) return job;
  std::string text;
  agents::ProcessRecord r;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", text, 4096) ||
      !agents::parse_proc_stat(text, 0, 100, 4096, r) || r.status != 'Z' || r.session != pid)
    return job;
  auto ended = std::make_shared<process::KillOnCloseJob>(pid);
  auto& reg = process::job_registry();
  std::lock_guard lk(reg.mu);
  // Registered under the pid; an older job with the same number is replaced.
  reg.jobs[static_cast<uint32_t>(pid)] = ended;
  return ended;
}

std::string session_ended() { return app::tr("native.error.sessionEnded"); }

// The probe is taken from the backend member, as the parameter has been moved from by then, so
// backend must be declared before probe in the class.
TerminalManager::TerminalManager(std::filesystem::path home_, app::EventSink exit_sink_, app::EventSink view_sink_,
                                 PrefsReader prefs_, std::shared_ptr<SavedStore> saved_,
                                 std::shared_ptr<TerminalBackend> backend_)
    : home(std::move(home_)),
      exit_sink(std::move(exit_sink_)),
      view_sink(std::move(view_sink_)),
      shutdown_flag(std::make_shared<std::atomic<bool>>(false)),
      prefs(std::move(prefs_)),
      saved(std::move(saved_)),
      backend(backend_ ? std::move(backend_) : std::make_shared<TerminalBackend>()),
      threads(std::make_shared<TerminalThreads>()),
      probe(backend->probe),
      metrics(std::make_shared<MetricsState>()),
      warm(std::make_shared<WarmShellSlot>()),
      table_(std::make_shared<TerminalTable>()) {
  if (!probe) {
    probe = std::make_shared<agents::TableProbe>(std::make_shared<agents::ProcessTable>());
    // Filled once here so that the first question already has a process list to look at.
    probe->refresh();
  }
}

// Returns a copy, so the caller can walk it without holding codex_mu.
std::vector<std::filesystem::path> TerminalManager::codex_folders_snapshot() const {
  std::lock_guard lk(metrics->codex_mu);
  return metrics->codex_homes;
}

class TerminalManager::TerminalTable {
 public:
  // Visits in ascending id order and holds the lock for the whole walk, so a slow callback delays
  // every other user of the table.
  void each(const std::function<void(TerminalEntry&)>& fn) {
    std::lock_guard lk(mu);
    for (auto& [id, e] : entries) fn(e);
  }

  std::mutex mu;
  std::map<uint32_t, TerminalEntry> entries;
  // Raised before use, so the first id is 1. Removing a terminal does not lower it.
  uint32_t last_id = 0;
};

// False means that fn did not run, either for lack of a table or because the id is not listed.
bool TerminalManager::visit(const std::shared_ptr<TerminalTable>& table, uint32_t id,
                            const std::function<void(TerminalEntry&)>& fn) {
  if (!table) return false;
  std::lock_guard lk(table->mu);
  auto it = table->entries.find(id);
  if (it == table->entries.end()) return false;
  fn(it->second);
  return true;
}

bool TerminalManager::WeakTable::for_each_terminal(const std::function<void(TerminalEntry&)>& fn) const {
  // The locked pointer keeps the table alive during the walk. An empty table still returns true,
  // which lets autosave_pass tell it from one that is gone.
  auto table = table_.lock();
  if (!table) return false;
  table->each(fn);
  return true;
}

void TerminalManager::for_each_terminal(const std::function<void(TerminalEntry&)>& fn) const { table_->each(fn); }

// The answer can be out of date as soon as the lock is released.
bool TerminalManager::has_terminal(uint32_t id) const {
  std::lock_guard lk(table_->mu);
  return table_->entries.contains(id);
}

size_t TerminalManager::terminal_count() const {
  std::lock_guard lk(table_->mu);
  return table_->entries.size();
}

// Only reserves the number; nothing is listed under it until insert_terminal runs.
uint32_t TerminalManager::allocate_terminal_id() const {
  std::lock_guard lk(table_->mu);
  return ++table_->last_id;
}

void TerminalManager::insert_terminal(TerminalEntry entry) const {
  // An entry it replaces closes its terminal once the lock is released.
  std::optional<TerminalEntry> replaced;
  {
    std::lock_guard lk(table_->mu);
    // Copied before entry is moved from below.
    auto id = entry.info.id;
    auto it = table_->entries.find(id);
    if (it != table_->entries.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    } else {
      table_->entries.emplace(id, std::move(entry));
    }
  }
}

// Ownership passes to the caller, so when two threads end the same terminal only one receives the
// entry and the other gets nullopt.
std::optional<TerminalEntry> TerminalManager::remove_terminal_entry(uint32_t id) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->entries.find(id);
  if (it == table_->entries.end()) return std::nullopt;
  TerminalEntry e = std::move(it->second);
  table_->entries.erase(it);
  return e;
}

// The output is shared and the info is a copy, so both stay usable after the terminal is removed.
Result<std::pair<std::shared_ptr<TerminalOutput>, TerminalInfo>> TerminalManager::terminal_handle(uint32_t id) const {
  return with_terminal(id, [](TerminalEntry& e) { return std::make_pair(e.output, clone_terminal_info(e.info)); });
}

std::vector<TerminalInfo> TerminalManager::list_terminal_infos() const {
  std::vector<TerminalInfo> out;
  {
    std::lock_guard lk(table_->mu);
    out.reserve(table_->entries.size());
    for (auto& [id, e] : table_->entries) out.push_back(clone_terminal_info(e.info));
  }
  return out;
}

}  // namespace velmor::terminal
