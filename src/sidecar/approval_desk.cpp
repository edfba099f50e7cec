/*
 * Holds open requests in a map guarded by one mutex, while a worker thread expires those whose
 * deadline has passed. An answer, a time-out and a mass refusal all work alike: the callback is
 * taken out of the map under the lock and called after the lock is released.
 */
#include "sidecar/approval_desk.h"

#include <vector>

#include "common/thread_name.h"

namespace velmor::sidecar {

ApprovalDesk::ApprovalDesk() : thread_([this](std::stop_token stop) { run(stop); }) {}

ApprovalDesk::~ApprovalDesk() {
  thread_.request_stop();
  wake_.notify_all();
  // Joining before refuse_all means the worker has finished its own callbacks before the rest are
  // refused.
  if (thread_.joinable()) thread_.join();
  refuse_all();
}

void ApprovalDesk::open(const std::string& id, std::chrono::milliseconds wait, Settle settle) {
  {
    std::lock_guard lock(mu_);
    waiting_[id] = Entry{Clock::now() + wait, std::move(settle)};
    ++opened_;
  }
  wake_.notify_all();
}

bool ApprovalDesk::decide(const std::string& id, bool approved) {
  Settle settle;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    // Whoever removes the entry under the lock settles it, so an answer racing the time-out finds
    // nothing and returns false.
    settle = std::move(it->second.settle);
    waiting_.erase(it);
  }
  settle(approved ? Verdict::approved : Verdict::refused);
  return true;
}

void ApprovalDesk::refuse_all() {
  std::map<std::string, Entry> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(waiting_);
  }
  for (auto& [id, e] : gone) e.settle(Verdict::refused);
}

size_t ApprovalDesk::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ApprovalDesk::run(std::stop_token stop) {
  set_thread_name("tunel-aprovar");
  while (!stop.stop_requested()) {
    std::vector<Settle> late;
    {
      std::unique_lock lock(mu_);
      const auto now = Clock::now();
      // With nothing waiting the worker still looks again each minute; a deadline 5 s away
      // shortens the sleep to 5 s.
      auto next = now + std::chrono::seconds(60);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.deadline <= now) {
          late.push_back(std::move(it->second.settle));
          it = waiting_.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      if (late.empty()) {
        // Woken early by a new request, a stop, or the earliest deadline. A
        // count of opens rather than the number waiting: an open and an answer
        // between two looks leave the number unchanged but the deadlines not.
        const uint64_t seen = opened_;
        wake_.wait_until(lock, stop, next, [&] { return opened_ != seen; });
        continue;
      }
    }
    // Unlocked here, so a callback may call back into the desk.
    for (auto& s : late) s(Verdict::timed_out);
  }
}

}  // namespace velmor::sidecar
