/*
 * Maps each key to the token and shared cancel flag of its current scan, under one mutex.
 * Cancelling sets the flag but leaves the entry, which stays until finish erases it or begin
 * replaces it.
 */
#include "workspace/docs/docgraph_scans.h"

namespace velmor::workspace {

CancelFlag DocgraphScans::begin(const std::string& key, const std::string& token) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CancelFlag replaced;
  {
    std::lock_guard lk(mu_);
    auto& slot = entries_[key];
    // A new key has an empty slot, so the moved flag is null and nothing is flagged below.
    replaced = std::move(slot.cancel);
    slot = Entry{token, flag};
  }
  if (replaced) replaced->store(true);
  return flag;
}

void DocgraphScans::finish(const std::string& key, const CancelFlag& flag) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.cancel == flag) entries_.erase(it);
}

bool DocgraphScans::cancel(const std::string& key, const std::optional<std::string>& token) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (token && *token != it->second.token) return false;
  it->second.cancel->store(true);
  return true;
}

bool DocgraphScans::contains(const std::string& key) {
  std::lock_guard lk(mu_);
  return entries_.count(key) > 0;
}

}  // namespace velmor::workspace
