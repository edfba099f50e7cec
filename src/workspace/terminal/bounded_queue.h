// A bounded multi-producer, single-consumer queue with sending and receiving
// ends: a send fails once the receiver is gone, a receive fails once every
// sender is gone and nothing is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::terminal {

enum class TrySend { Sent, Full, Closed };
enum class Recv { Item, Timeout, Disconnected };

template <class T>
class QueueCore {
 public:
  explicit QueueCore(size_t cap) : cap_(cap) {}

  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lk(mu_);
      --senders_;
    }
    not_empty_.notify_all();
  }
  void drop_receiver() {
    {
      std::lock_guard lk(mu_);
      receiver_ = false;
      items_.clear();
    }
    not_full_.notify_all();
  }

  bool receiver_alive() {
    std::lock_guard lk(mu_);
    return receiver_;
  }

  bool send(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return !receiver_ || items_.size() < cap_; });
    if (!receiver_) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  TrySend try_send(T item) {
    std::unique_lock lk(mu_);
    if (!receiver_) return TrySend::Closed;
    if (items_.size() >= cap_) return TrySend::Full;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return TrySend::Sent;
  }

  // Waits until an item arrives, every sender is gone, or `deadline` passes.
  template <class Deadline>
  Recv recv_until(T& out, const Deadline* deadline) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (deadline) {
      if (!not_empty_.wait_until(lk, *deadline, ready)) return Recv::Timeout;
    } else {
      not_empty_.wait(lk, ready);
    }
    if (items_.empty()) return Recv::Disconnected;
    out = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return Recv::Item;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t senders_ = 0;
  bool receiver_ = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }
  // Waits while the queue is full; false once the receiver is gone.
  bool send(T item) const { return core_ && core_->send(std::move(item)); }
  TrySend try_send(T item) const { return core_ ? core_->try_send(std::move(item)) : TrySend::Closed; }
  // False once the receiving end is gone.
  bool receiver_alive() const { return core_ && core_->receiver_alive(); }

 private:
  std::shared_ptr<QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;
  Receiver() = default;
  explicit Receiver(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  Recv recv(T& out) { return core_->template recv_until<Clock::time_point>(out, nullptr); }
  Recv recv_until(T& out, Clock::time_point deadline) { return core_->recv_until(out, &deadline); }

 private:
  std::shared_ptr<QueueCore<T>> core_;
};

// A new queue of `cap` items: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t cap) {
  auto core = std::make_shared<QueueCore<T>>(cap);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace velmor::terminal
