/*
 * Turns raw folder events into debounced change reports. watch() gives a normalized path one id
 * and counts its users, and watch_path() registers the folder to observe, shared by the targets
 * inside it. The notifier's callback fills the channel; run() takes events from there, matches
 * them to targets and collects the ids in a map that only its thread touches. flush() then
 * re-registers paths that may have been replaced and emits the changes. Callers and the thread
 * share the registry and the targets, each behind its own mutex.
 */
#include "workspace/watch/file_watcher.h"

#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>

#include "app/log.h"
#include "workspace/watch/inotify_notifier.h"
#include "workspace/watch/watch_path.h"
#include "common/thread_name.h"

namespace velmor::workspace {

namespace {

// Picks the events after which the path may name another file or nothing, so that its registration
// must be redone. A save that renames a temporary file over the target arrives as Modify/Name and
// qualifies; a plain write is Modify/Data and does not.
bool rewatch_candidate(const NotifierEvent& ev) {
  switch (ev.kind) {
    case NotifyKind::Create:
      return ev.detail == NotifyDetail::Any || ev.detail == NotifyDetail::File;
    case NotifyKind::Modify:
      return ev.detail == NotifyDetail::Name;
    case NotifyKind::Remove:
      return ev.detail == NotifyDetail::Any || ev.detail == NotifyDetail::File || ev.detail == NotifyDetail::Folder;
    default:
      return false;
  }
}

// Follows links, so a link to a folder counts as a folder. A path that does not exist gives false
// and is watched as a file through its parent, where its later creation can be seen.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The item's own metadata (a dangling link still exists).
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<WatchMatch> match_watch_event(const NotifierEvent& event, const WatchTarget& target) {
  if (event.type != NotifierEvent::Type::Event) return std::nullopt;
  bool matched = false;
  bool about_self = false;
  for (const auto& raw : event.paths) {
    std::string p = normalize_watch_path(raw);
    if (p == target.key) {
      matched = true;
      about_self = true;
    } else if (target.dir) {
      // For the folder key /a/b, the path /a/b/c matches through its parent, while /a/b/c/d does
      // not.
      auto parent = watch_path_parent(p);
      if (parent && *parent == target.key) matched = true;
    }
  }
  if (!matched) return std::nullopt;
  bool candidate = rewatch_candidate(event);
  if (!target.dir) return WatchMatch{candidate};
  // Events about children never re-register a folder.
  return WatchMatch{candidate && about_self};
}

nlohmann::ordered_json fs_change_json(const FsChange& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["path"] = c.path;
  j["kind"] = c.kind;
  j["dir"] = c.dir;
  return j;
}

FileWatcher::FileWatcher(std::unique_ptr<Notifier> notifier, std::shared_ptr<EventChannel> events,
                         app::EventSink on_change, WatchTiming timing)
    : timing_(timing), on_change_(std::move(on_change)), events_(std::move(events)), notifier_(std::move(notifier)) {}

FileWatcher::~FileWatcher() { stop(); }

bool FileWatcher::has_notifier() {
  std::lock_guard lk(notifier_mu_);
  return notifier_ != nullptr;
}

uint32_t FileWatcher::folder_registrations(const std::string& folder) {
  std::lock_guard lk(targets_mu_);
  auto it = targets_.folders.find(normalize_watch_path(folder));
  return it == targets_.folders.end() ? 0 : it->second;
}

Result<uint64_t> FileWatcher::watch(const std::string& path) {
  if (!has_notifier()) return text_error(kWatcherUnavailable);
  if (!is_absolute_watch_path(path)) return text_error(kPathNotAbsolute);
  const std::string key = normalize_watch_path(path);
  // Held until the entry is stored, so two callers cannot both register the same path under
  // different ids.
  std::lock_guard lk(registry_mu_);
  if (auto it = registry_.ids.find(key); it != registry_.ids.end()) {
    if (auto e = registry_.entries.find(it->second); e != registry_.entries.end()) {
      // Every successful watch() adds a reference, so each needs its own unwatch().
      ++e->second.refs;
      return e->first;
    }
  }
  const bool dir = is_folder(path);
  const uint64_t id = ++registry_.next_id;  // consumed even when the watch fails
  if (auto err = watch_path(id, path, dir)) return text_error(*err);
  registry_.entries[id] = WatchEntry{path, 1, dir};
  registry_.ids[key] = id;
  return id;
}

void FileWatcher::unwatch(uint64_t id) {
  std::lock_guard lk(registry_mu_);
  auto it = registry_.entries.find(id);
  if (it == registry_.entries.end()) return;
  uint32_t refs = it->second.refs;
  it->second.refs = refs > 0 ? refs - 1 : 0;
  // From 2 references the count drops to 1 and the watch stays; from 1 the entry, its key and its
  // target all go.
  if (refs >= 2) return;
  registry_.ids.erase(normalize_watch_path(it->second.path));
  registry_.entries.erase(it);
  unwatch_target(id);
}

std::optional<std::string> FileWatcher::watch_path(uint64_t id, const std::string& path, bool dir) {
  const std::string key = normalize_watch_path(path);
  std::string folder;
  if (dir) {
    folder = key;
  } else {
    auto parent = watch_path_parent(key);
    if (!parent) return std::string(kNoParentFolder);
    folder = *parent;
  }
  std::lock_guard tl(targets_mu_);
  // Only the folder's first target reaches the notifier. The count rises after that call succeeds,
  // so a refusal leaves neither a count nor a target behind.
  if (!targets_.folders.count(folder)) {
    std::lock_guard nl(notifier_mu_);
    // Tested again under the lock, as stop() may have taken the notifier since watch() looked.
    if (!notifier_) return std::string(kWatcherUnavailable);
    if (auto err = notifier_->watch(folder)) return std::string(kCannotWatch) + folder + ": " + *err;
  }
  ++targets_.folders[folder];
  targets_.by_id[id] = WatchTarget{path, key, folder, dir};
  return std::nullopt;
}

void FileWatcher::unwatch_target(uint64_t id) {
  std::lock_guard tl(targets_mu_);
  auto it = targets_.by_id.find(id);
  if (it == targets_.by_id.end()) return;
  std::string folder = it->second.folder;
  targets_.by_id.erase(it);
  auto f = targets_.folders.find(folder);
  if (f == targets_.folders.end()) return;
  // Three watched files in one folder give a count of 3; the notifier lets go of the folder when
  // the third one leaves.
  if (f->second >= 2) {
    --f->second;
    return;
  }
  targets_.folders.erase(f);
  std::lock_guard nl(notifier_mu_);
  if (notifier_) notifier_->unwatch(folder);
}

void FileWatcher::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    set_thread_name("fs-watch");
    try {
      run(st);
    } catch (const std::exception& e) {
      app::log_line(std::string("[arquivos] observador de arquivos parou: ") + e.what());
    }
  });
}

void FileWatcher::stop() {
  // The notifier goes first so that its thread no longer feeds the channel.
  std::unique_ptr<Notifier> gone;
  {
    // The lock covers only the move. Destroying the notifier can wait for its reader thread, which
    // should not block callers that need this mutex.
    std::lock_guard nl(notifier_mu_);
    gone = std::move(notifier_);
  }
  gone.reset();
  if (thread_.joinable()) {
    // The stop token also wakes receive_until(), so the join does not sit out a long deadline.
    thread_.request_stop();
    thread_.join();
  }
  if (events_) events_->close();
}

void FileWatcher::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unordered_map<uint64_t, bool> pending;
  Clock::time_point first_pending{};
  bool has_pending_start = false;
  while (!stop.stop_requested()) {
    const auto deadline = pending.empty() ? Clock::now() + std::chrono::hours(24) : Clock::now() + timing_.pending_wait;
    NotifierEvent ev;
    auto got = events_->receive_until(deadline, stop, ev);
    if (got == EventChannel::Receive::Closed) return;
    std::vector<std::pair<uint64_t, bool>> matches;
    if (got == EventChannel::Receive::Item) {
      if (ev.type == NotifierEvent::Type::Error) {
        // A notifier failure does not end watching: the registrations stay valid.
        app::log_line("[arquivos] erro do observador de arquivos: " + ev.error);
      } else {
        std::lock_guard tl(targets_mu_);
        if (ev.type == NotifierEvent::Type::Overflow) {
          // Events were lost: every watch may have changed.
          for (auto& [id, target] : targets_.by_id) matches.emplace_back(id, false);
        } else {
          for (auto& [id, target] : targets_.by_id)
            if (auto m = match_watch_event(ev, target)) matches.emplace_back(id, m->rewatch);
        }
      }
      if (ev.type == NotifierEvent::Type::Overflow)
        app::log_line("[arquivos] fila de eventos do observador transbordou: todos os alvos marcados como alterados");
    }
    for (auto& [id, flag] : matches) {
      auto [it, inserted] = pending.emplace(id, flag);
      // The flag sticks: a later plain change or an overflow does not cancel a re-registration
      // that is already due.
      if (!inserted) it->second = it->second || flag;
      if (!has_pending_start) {
        first_pending = Clock::now();
        has_pending_start = true;
      }
    }
    if (pending.empty()) continue;
    // A round without matches ends the burst, whether the wait timed out or the event concerned no
    // target. With the default timing, matches at 0 and 50 ms are flushed near 130 ms; matches
    // every 60 ms are flushed at 420 ms, the first one past the 400 ms limit.
    if (matches.empty() || Clock::now() - first_pending >= timing_.max_delay) {
      has_pending_start = false;
      flush(pending);
    }
  }
}

void FileWatcher::flush(std::unordered_map<uint64_t, bool>& pending) {
  std::unordered_map<uint64_t, bool> taken;
  taken.swap(pending);
  std::vector<FsChange> changes;
  {
    std::lock_guard lk(registry_mu_);
    for (auto& [id, rewatch] : taken) {
      auto it = registry_.entries.find(id);
      if (it == registry_.entries.end()) continue;  // unwatched meanwhile
      const std::string path = it->second.path;
      const bool dir = it->second.dir;
      std::string kind = "changed";
      if (rewatch) {
        // The old registration goes first, since watch_path() would otherwise count the folder
        // twice for this id. On success the id stays valid; if the path is gone or refused, the id
        // is dropped together with its references.
        unwatch_target(id);
        if (exists_no_follow(path) && !watch_path(id, path, dir)) {
          kind = "replaced";
        } else {
          registry_.ids.erase(normalize_watch_path(path));
          registry_.entries.erase(it);
          kind = "removed";
        }
      }
      changes.push_back(FsChange{id, path, kind, dir});
    }
  }
  // Emitted after registry_mu_ is released, so the sink does not hold up watch() and unwatch().
  for (auto& c : changes) on_change_.ordered(fs_change_json(c));
}

std::shared_ptr<FileWatcher> start_file_watcher(std::shared_ptr<app::AppHandle> app) {
  auto events = std::make_shared<EventChannel>();
  std::unique_ptr<Notifier> notifier;
  // The callback keeps its own reference to the channel, so the reader thread can send for as long
  // as the notifier lives.
  auto created = InotifyNotifier::create([events](NotifierEvent ev) { events->send(std::move(ev)); });
  if (created.ok()) notifier = std::move(created).value();
  const bool present = notifier != nullptr;
  auto watcher =
      std::make_shared<FileWatcher>(std::move(notifier), events, app::EventSink(std::move(app), "fs://change"));
  if (present) {
    try {
      watcher->start();
    } catch (const std::exception& e) {
      // Start-up stops here: the program would otherwise run without change reports.
      throw std::runtime_error(std::string("thread do observador de arquivos: ") + e.what());
    }
  }
  return watcher;
}

}  // namespace velmor::workspace
