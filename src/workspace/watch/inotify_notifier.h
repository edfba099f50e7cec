// The notifier on Linux: one inotify instance, one reader thread ("fs-notify")
// that turns kernel events into NotifierEvents and hands them to the callback.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "workspace/watch/notifier.h"

namespace velmor::workspace {

class InotifyNotifier : public Notifier {
 public:
  // Fails with the system's text when inotify cannot be set up.
  static Result<std::unique_ptr<InotifyNotifier>> create(NotifierCallback callback);
  ~InotifyNotifier() override;
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  std::optional<std::string> watch(const std::string& folder) override;
  void unwatch(const std::string& folder) override;

  struct Key {
   private:
    friend class InotifyNotifier;
    Key() = default;
  };
  InotifyNotifier(Key, int fd, NotifierCallback callback);

 private:
  void run(std::stop_token stop);
  void dispatch(const char* buf, size_t len);
  void report_error(const std::string& text);

  int fd_;
  int wake_fd_ = -1;  // an eventfd that ends the reader's wait on a stop request
  NotifierCallback callback_;
  std::mutex mu_;
  // One inode may be reached under several folder names (links).
  std::map<int, std::vector<std::string>> folders_by_wd_;
  std::map<std::string, int> wd_by_folder_;
  std::string last_error_;  // reader thread only: the same failure is reported once
  std::jthread thread_;
};

}  // namespace velmor::workspace
