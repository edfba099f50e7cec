// The development browser's state: the sessions by id, the configured Chromium
// path, the install lock, and the operations that start, stop, list and watch
// one Chromium per browser-panel session.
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
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "workspace/browser/browser_types.h"
#include "workspace/browser/chromium_child.h"

namespace velmor::browser {

namespace fs = std::filesystem;

struct BrowserSessionEntry {
  BrowserSession session;
  std::string cwd;
  std::shared_ptr<StderrTail> tail;
  std::shared_ptr<BrowserJob> job;
};

// The session threads ("browser-stderr-<id>", "browser-wait-<id>"): each ends on
// its own when Chromium does, or within a poll period once asked to stop.
class SessionThreads {
 public:
  ~SessionThreads() { stop_all(std::chrono::milliseconds(0)); }
  // Starts `body` on a new thread under `name`; the system's error text when it
  // cannot be started.
  std::optional<std::string> start(std::string name, std::function<void(std::stop_token)> body);
  // Lets running threads finish for up to `grace`, then stops and joins them all.
  void stop_all(std::chrono::milliseconds grace);

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reap_finished_locked();
  std::mutex mu_;
  std::vector<Running> running_;
};

class BrowserManager {
 public:
  static constexpr const char* kStateType = "BrowserManager";

  BrowserManager(std::shared_ptr<app::AppHandle> app, fs::path sessions_dir, fs::path home_dir,
                 std::optional<std::string> chromium_path);

  const std::shared_ptr<app::AppHandle>& app() const { return app_; }
  const fs::path& sessions_dir() const { return sessions_dir_; }
  const fs::path& home_dir() const { return home_dir_; }
  fs::path global_panel_dir() const;

  std::optional<std::string> chromium_path() const;
  void set_chromium_path(std::optional<std::string> path);

  // The session map: held only to look up, insert, remove or copy.
  std::mutex sessions_mu;
  std::map<std::string, BrowserSessionEntry> sessions;

  // Held for a whole installation, so that installations never overlap.
  std::mutex install_mu;
  // The installer's time limit.
  std::chrono::milliseconds install_limit{std::chrono::minutes(10)};

  // One start at a time per session id: a second start of an id waits here
  // and then finds the first one's session.
  std::shared_ptr<std::mutex> start_gate(const std::string& id);
  void drop_start_gate(const std::string& id, std::shared_ptr<std::mutex>& gate);

  SessionThreads threads;

 private:
  std::shared_ptr<app::AppHandle> app_;
  fs::path sessions_dir_;
  fs::path home_dir_;
  mutable std::mutex path_mu_;
  std::optional<std::string> chromium_path_;
  std::mutex gates_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> gates_;
};

void set_browser_chromium_path(BrowserManager& manager, std::optional<std::string> path);

struct StartRequest {
  std::string sessionId;
  std::string cwd;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::string origin;
  std::optional<std::string> startUrl;
};

Result<BrowserSession> browser_start(BrowserManager& manager, const StartRequest& request);
std::optional<BrowserSession> prune_dead_browser_session(BrowserManager& manager, const std::string& id);
std::optional<BrowserSession> browser_status(BrowserManager& manager, const std::string& id);
std::vector<BrowserSession> browser_list(BrowserManager& manager);
void browser_stop_session(BrowserManager& manager, const std::string& id, bool purge);
// The exit: every session stopped without purging, then the session threads joined.
void stop_all_browsers(BrowserManager& manager);

// The endpoint wait's figures.
inline constexpr std::chrono::milliseconds kEndpointPoll{200};
inline constexpr std::chrono::seconds kEndpointLimit{20};

}  // namespace velmor::browser
