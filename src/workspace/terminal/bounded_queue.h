// A bounded multi-producer, single-consumer queue with sending and receiving
// ends: a send fails once the receiver is gone, a receive fails once every
// sender is gone and nothing is left.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmor::terminal {

enum class TrySend { Sent, Full, Closed };
enum class Recv { Item, Timeout, Disconnected };

// What an item weighs for a receiver that waits for enough to be queued: bytes
// of text; anything else is heavy enough to wake it at once.
inline size_t queue_weight(const std::string& s) { return s.empty() ? 1 : s.size(); }
template <class T>
size_t queue_weight(const T&) {
  return SIZE_MAX / 4;
}
template <class... Ts>
size_t queue_weight(const std::variant<Ts...>& v) {
  return std::visit([](const auto& x) { return queue_weight(x); }, v);
}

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
      weight_ = 0;
    }
    not_full_.notify_all();
  }

  bool receiver_alive() {
    std::lock_guard lk(mu_);
    return receiver_;
  }

  // A sender that finds the queue full waits until the receiver has taken half
  // of it: under a steady flood each side then wakes once per half queue
  // instead of once per item.
  bool send(T item) {
    std::unique_lock lk(mu_);
    if (receiver_ && items_.size() >= cap_) {
      ++waiting_senders_;
      // A receiver gathering a batch takes what is queued now.
      if (receiver_needs_ > 0) not_empty_.notify_one();
      not_full_.wait(lk, [&] { return !receiver_ || items_.size() <= resume_at(); });
      --waiting_senders_;
    }
    if (!receiver_) return false;
    push_locked(std::move(item), lk);
    return true;
  }

  TrySend try_send(T item) {
    std::unique_lock lk(mu_);
    if (!receiver_) return TrySend::Closed;
    if (items_.size() >= cap_) return TrySend::Full;
    push_locked(std::move(item), lk);
    return TrySend::Sent;
  }

  // Waits until an item arrives, every sender is gone, or `deadline` passes.
  template <class Deadline>
  Recv recv_until(T& out, const Deadline* deadline) {
    return recv_when(out, deadline, 1);
  }

  // Waits until the queued items weigh `enough` (see queue_weight), fill the
  // queue or keep a sender waiting, every sender is gone, or `deadline` passes,
  // then takes the first item if there is one. A receiver gathering a batch is
  // then woken once for the batch, not once per item.
  template <class Deadline>
  Recv recv_when(T& out, const Deadline* deadline, size_t enough) {
    std::unique_lock lk(mu_);
    enough = std::max<size_t>(enough, 1);
    // A full queue is enough whatever it weighs, and so is a sender waiting
    // for room (until half of the queue is taken); an empty one never is.
    auto ready = [&] {
      return (!items_.empty() && (weight_ >= enough || items_.size() >= cap_ || waiting_senders_ > 0)) || senders_ == 0;
    };
    if (!ready()) {
      receiver_needs_ = enough;
      if (deadline)
        not_empty_.wait_until(lk, *deadline, ready);
      else
        not_empty_.wait(lk, ready);
      receiver_needs_ = 0;
    }
    if (items_.empty()) return senders_ == 0 ? Recv::Disconnected : Recv::Timeout;
    out = std::move(items_.front());
    items_.pop_front();
    weight_ -= std::min(weight_, queue_weight(out));
    const bool wake = waiting_senders_ > 0 && items_.size() <= resume_at();
    lk.unlock();
    if (wake) not_full_.notify_all();
    return Recv::Item;
  }

 private:
  size_t resume_at() const { return cap_ / 2; }

  void push_locked(T item, std::unique_lock<std::mutex>& lk) {
    weight_ += queue_weight(item);
    items_.push_back(std::move(item));
    const bool wake = receiver_needs_ > 0 && (weight_ >= receiver_needs_ || items_.size() >= cap_);
    lk.unlock();
    if (wake) not_empty_.notify_one();
  }

  const size_t cap_;
  size_t waiting_senders_ = 0;
  size_t weight_ = 0;          // of the queued items
  size_t receiver_needs_ = 0;  // the weight a waiting receiver waits for, 0 when none waits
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
  Recv recv_when(T& out, Clock::time_point deadline, size_t enough) { return core_->recv_when(out, &deadline, enough); }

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
