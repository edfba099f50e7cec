// Watching files and folders for the page: a reference-counted registry of
// watches, folder registrations shared between watches, and the thread
// "fs-watch" that matches notifier events to watches, debounces them and emits
// "fs://change".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "common/result.h"
#include "workspace/watch/event_channel.h"
#include "workspace/watch/notifier.h"

namespace velmor::workspace {

inline constexpr const char* kWatcherUnavailable = "Observador de arquivos indisponível";
inline constexpr const char* kPathNotAbsolute = "Caminho precisa ser absoluto";
inline constexpr const char* kNoParentFolder = "Arquivo sem pasta pai";
inline constexpr const char* kCannotWatch = "Não foi possível observar ";

struct WatchTarget {
  std::string path;    // as given to fs_watch
  std::string key;     // normalized path
  std::string folder;  // normalized folder registered with the notifier
  bool dir = false;
};

struct WatchTargets {
  std::map<uint64_t, WatchTarget> by_id;
  std::unordered_map<std::string, uint32_t> folders;  // registration counts by normalized folder
};

struct WatchEntry {
  std::string path;
  uint32_t refs = 0;
  bool dir = false;
};

struct WatchRegistry {
  std::map<uint64_t, WatchEntry> entries;
  std::unordered_map<std::string, uint64_t> ids;  // by normalized path
  uint64_t next_id = 0;
};

// Result of matching one event against one target.
struct WatchMatch {
  bool rewatch = false;
};
std::optional<WatchMatch> match_watch_event(const NotifierEvent& event, const WatchTarget& target);

// The payload of "fs://change".
struct FsChange {
  uint64_t id = 0;
  std::string path;
  std::string kind;  // "changed", "removed", "replaced"
  bool dir = false;
};
nlohmann::ordered_json fs_change_json(const FsChange& c);

// The watcher thread's waits while changes are pending, and the longest a burst
// of changes is held back. With nothing pending it sleeps until an event comes
// or it is asked to stop.
struct WatchTiming {
  std::chrono::milliseconds pending_wait{80};
  std::chrono::milliseconds max_delay{400};
};

class FileWatcher {
 public:
  static constexpr const char* kStateType = "FileWatcher";

  // `notifier` may be null (it could not be created); the commands then answer
  // "Observador de arquivos indisponível".
  FileWatcher(std::unique_ptr<Notifier> notifier, std::shared_ptr<EventChannel> events, app::EventSink on_change,
              WatchTiming timing = WatchTiming());
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // fs_watch: the watch id, or the error text.
  Result<uint64_t> watch(const std::string& path);
  // fs_unwatch: unknown ids are ignored.
  void unwatch(uint64_t id);

  // Starts the thread "fs-watch"; throws std::system_error when it cannot.
  void start();
  // Shuts the notifier down, then stops and joins the thread. Idempotent.
  void stop();

  bool has_notifier();
  // Number of notifier registrations of the folder (tests and diagnostics).
  uint32_t folder_registrations(const std::string& folder);

 private:
  std::optional<std::string> watch_path(uint64_t id, const std::string& path, bool dir);
  void unwatch_target(uint64_t id);
  void run(std::stop_token stop);
  void flush(std::unordered_map<uint64_t, bool>& pending);

  WatchTiming timing_;
  app::EventSink on_change_;
  std::shared_ptr<EventChannel> events_;
  // Lock order: registry_mu_, then targets_mu_, then notifier_mu_.
  std::mutex registry_mu_;
  WatchRegistry registry_;
  std::mutex targets_mu_;
  WatchTargets targets_;
  std::mutex notifier_mu_;
  std::unique_ptr<Notifier> notifier_;
  std::jthread thread_;  // last: joined before the members above go away
};

// Builds the watcher with an inotify notifier feeding its channel (absent when
// inotify cannot be set up) and the "fs://change" sink; starts its thread when
// the notifier exists. Throws std::runtime_error ("thread do observador de
// arquivos: " and the cause) when that thread cannot be started.
std::shared_ptr<FileWatcher> start_file_watcher(std::shared_ptr<app::AppHandle> app);

}  // namespace velmor::workspace
