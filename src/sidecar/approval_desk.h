// Pairing requests that wait for the desktop's answer. Each waits at most its
// own time; an answer, a time-out or the end of the desk settles it exactly
// once, with the settling callback run outside the desk's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmor::sidecar {

enum class Verdict { approved, refused, timed_out };

class ApprovalDesk {
 public:
  using Settle = std::function<void(Verdict)>;
  ApprovalDesk();
  ~ApprovalDesk();  // settles whatever still waits as refused
  ApprovalDesk(const ApprovalDesk&) = delete;
  ApprovalDesk& operator=(const ApprovalDesk&) = delete;

  // A new request under `id` (the caller announces it first).
  void open(const std::string& id, std::chrono::milliseconds wait, Settle settle);
  // The desktop's answer; false when no such request waits (settled already).
  bool decide(const std::string& id, bool approved);
  // Settles every waiting request as refused (remote access stopped).
  void refuse_all();
  size_t waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point deadline;
    Settle settle;
  };
  void run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, Entry> waiting_;
  uint64_t opened_ = 0;  // counts opens, so a wait never misses a new deadline
  std::jthread thread_;
};

}  // namespace velmor::sidecar
