// The registry of running documentation scans: one scan per key, each with its
// own cancel flag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmor::workspace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DocgraphScans {
 public:
  static constexpr const char* kStateType = "DocgraphScans";

  // Registers a new scan under `key` and returns its flag; the scan that held the
  // key is flagged and replaced.
  CancelFlag begin(const std::string& key, const std::string& token);
  // Removes the entry of `key` only while it is still the scan with `flag`: a
  // newer scan under the same key (even with the same token) keeps its entry.
  void finish(const std::string& key, const CancelFlag& flag);
  // Flags the scan under `key` when `token` is absent or equals its token.
  bool cancel(const std::string& key, const std::optional<std::string>& token);
  bool contains(const std::string& key);

 private:
  struct Entry {
    std::string token;
    CancelFlag cancel;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Held by a running walk; takes the scan out of the registry when the walk ends
// in any way.
class DocgraphScanGuard {
 public:
  DocgraphScanGuard(std::shared_ptr<DocgraphScans> registry, std::string key, CancelFlag flag)
      : registry_(std::move(registry)), key_(std::move(key)), flag_(std::move(flag)) {}
  ~DocgraphScanGuard() {
    if (registry_) registry_->finish(key_, flag_);
  }
  DocgraphScanGuard(const DocgraphScanGuard&) = delete;
  DocgraphScanGuard& operator=(const DocgraphScanGuard&) = delete;

 private:
  std::shared_ptr<DocgraphScans> registry_;
  std::string key_;
  CancelFlag flag_;
};

}  // namespace velmor::workspace
