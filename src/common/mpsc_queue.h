// An unbounded queue between many senders and one receiver. Senders register
// while they live, so the receiver learns when the last one has gone; once the
// receiver closes, what is queued is dropped and later pushes fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

namespace velmor {

template <class T>
class MpscQueue {
 public:
  enum class Wait { Message, TimedOut, SendersGone };

  // False once the receiver has closed (the message is dropped).
  bool push(T message) {
    {
      std::lock_guard lk(mu_);
      if (!receiver_open_) return false;
      items_.push_back(std::move(message));
    }
    cv_.notify_all();
    return true;
  }

  // Waits up to `timeout` for a message, moved into `out`. SendersGone: nothing
  // is queued and no sender is left.
  template <class Rep, class Period>
  Wait pop(std::chrono::duration<Rep, Period> timeout, T& out) {
    std::unique_lock lk(mu_);
    return take(cv_.wait_for(lk, timeout, [&] { return !items_.empty() || senders_ == 0; }), out);
  }

  // Waits for a message with no time limit; TimedOut here means `stop` was
  // requested first.
  Wait pop(std::stop_token stop, T& out) {
    std::unique_lock lk(mu_);
    return take(cv_.wait(lk, stop, [&] { return !items_.empty() || senders_ == 0; }), out);
  }

  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lk(mu_);
      if (senders_ > 0) --senders_;
    }
    cv_.notify_all();
  }

  // Stops receiving. The queued messages are destroyed outside the lock, so
  // one whose end wakes another thread (a promise) cannot deadlock with it.
  void close_receiver() {
    std::deque<T> dropped;
    std::lock_guard lk(mu_);
    receiver_open_ = false;
    dropped.swap(items_);
  }

 private:
  // After a wait, under the lock: the first message, else why there is none.
  Wait take(bool ready, T& out) {
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::Message;
    }
    return ready ? Wait::SendersGone : Wait::TimedOut;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  size_t senders_ = 0;
  bool receiver_open_ = true;
};

}  // namespace velmor
