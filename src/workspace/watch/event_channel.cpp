/*
 * Queues events under one mutex: send() wakes the receiver, and a close or a stop request ends its
 * wait.
 */
#include "workspace/watch/event_channel.h"

namespace velmor::workspace {

void EventChannel::send(NotifierEvent ev) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
}

EventChannel::Receive EventChannel::receive_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                                  NotifierEvent& out) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, stop, deadline, [this] { return closed_ || !queue_.empty(); });
  // Queued items come out before a close or stop is reported: with two queued at close(), two
  // calls return Item and the third Closed.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Receive::Item;
  }
  if (closed_ || stop.stop_requested()) return Receive::Closed;
  return Receive::Timeout;
}

void EventChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t EventChannel::size() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace velmor::workspace
