/*
 * Holds the shared state behind the browser sessions: their worker threads, the configured
 * Chromium path and one start lock per session id. Workers carry a done flag, which lets finished
 * ones be joined whenever a new one starts and lets shutdown wait a while before asking the rest
 * to stop. The path and the start locks sit behind separate mutexes, so reading the path does not
 * wait for a start.
 */
#include "workspace/browser/browser_manager.h"

#include <system_error>

#include "common/thread_name.h"
#include "workspace/browser/owner_records.h"

namespace velmor::browser {

nlohmann::ordered_json session_json(const BrowserSession& s) {
  nlohmann::ordered_json j;
  j["sessionId"] = s.sessionId;
  j["port"] = s.port;
  j["wsUrl"] = s.wsUrl;
  j["pid"] = s.pid;
  j["profileDir"] = s.profileDir;
  j["binary"] = s.binary;
  // Optional values are written as explicit nulls, so the key is present either way.
  j["portFile"] = s.portFile ? nlohmann::ordered_json(*s.portFile) : nlohmann::ordered_json(nullptr);
  j["portOwner"] = s.portOwner;
  j["portOwnerSession"] =
      s.portOwnerSession ? nlohmann::ordered_json(*s.portOwnerSession) : nlohmann::ordered_json(nullptr);
  j["downloadsDir"] = s.downloadsDir;
  j["globalPort"] = s.globalPort;
  return j;
}

std::optional<std::string> SessionThreads::start(std::string name, std::function<void(std::stop_token)> body) {
  // The flag is shared because the thread sets it while the list entry that reads it may be moved.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  // Finished threads are collected here, so the list does not grow with each session that has come
  // and gone.
  reap_finished_locked();
  try {
    std::jthread thread([name = std::move(name), body = std::move(body), done](std::stop_token stop) {
      set_thread_name(name);
      try {
        body(stop);
      } catch (...) {
        // A session thread never takes the program down.
      }
      done->store(true);
    });
    running_.push_back({done, std::move(thread)});
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

void SessionThreads::reap_finished_locked() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load()) {
      // The flag is set as the thread's last step, so this join is short even with the lock held.
      if (it->thread.joinable()) it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionThreads::stop_all(std::chrono::milliseconds grace) {
  std::vector<Running> all;
  {
    // The list is taken out under the lock and joined without it, so a thread that calls start
    // meanwhile is not blocked.
    std::lock_guard lk(mu_);
    all.swap(running_);
  }
  // One deadline serves the whole list: with a grace of 2 s, five slow threads share those 2 s. A
  // grace of zero asks for the stop at once.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& r : all) {
    while (!r.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.thread.request_stop();
    // A thread cannot join itself, so if this runs on a session thread, that one is detached
    // below.
    if (r.thread.joinable() && r.thread.get_id() != std::this_thread::get_id()) r.thread.join();
    if (r.thread.joinable()) r.thread.detach();
  }
}

BrowserManager::BrowserManager(std::shared_ptr<app::AppHandle> app, fs::path sessions_dir, fs::path home_dir,
                               std::optional<std::string> chromium_path)
    : app_(std::move(app)),
      sessions_dir_(std::move(sessions_dir)),
      home_dir_(std::move(home_dir)),
      chromium_path_(std::move(chromium_path)) {}

fs::path BrowserManager::global_panel_dir() const { return home_dir_ / kPanelFolderName; }

std::optional<std::string> BrowserManager::chromium_path() const {
  std::lock_guard lk(path_mu_);
  return chromium_path_;
}

void BrowserManager::set_chromium_path(std::optional<std::string> path) {
  std::lock_guard lk(path_mu_);
  chromium_path_ = std::move(path);
}

std::shared_ptr<std::mutex> BrowserManager::start_gate(const std::string& id) {
  std::lock_guard lk(gates_mu_);
  auto& gate = gates_[id];
  if (!gate) gate = std::make_shared<std::mutex>();
  return gate;
}

void BrowserManager::drop_start_gate(const std::string& id, std::shared_ptr<std::mutex>& gate) {
  std::lock_guard lk(gates_mu_);
  // The caller's reference goes first, under the lock that start_gate also takes, so the count
  // below cannot rise while it is checked. With one other starter waiting the count is 2 and the
  // gate stays.
  gate.reset();
  auto it = gates_.find(id);
  // Only the map's own reference left: nobody else is starting this id.
  if (it != gates_.end() && it->second.use_count() == 1) gates_.erase(it);
}

void set_browser_chromium_path(BrowserManager& manager, std::optional<std::string> path) {
  manager.set_chromium_path(std::move(path));
}

}  // namespace velmor::browser
