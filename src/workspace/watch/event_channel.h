// Unbounded channel from the notifier's thread to the watcher thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

#include "workspace/watch/notifier.h"

namespace velmor::workspace {

class EventChannel {
 public:
  enum class Receive { Item, Timeout, Closed };

  // Never blocks beyond the channel's own lock; dropped after close().
  void send(NotifierEvent ev);
  // Waits for the next item until `deadline`; a stop request counts as closed.
  Receive receive_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop, NotifierEvent& out);
  void close();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<NotifierEvent> queue_;
  bool closed_ = false;
};

}  // namespace velmor::workspace
