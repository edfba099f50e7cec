// The keep-awake worker: one thread ("velmor-awake") decides whether the
// computer must stay awake: the user's switch is on and at least one paired
// phone holds a session. Everyone else only sends it messages; sending never
// blocks, and a message sent after the worker has ended is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "common/mpsc_queue.h"
#include "common/result.h"
#include "platform/keep_awake.h"

namespace velmor::bridge {

struct KeepAwakeSetEnabled {
  bool enabled = false;
};
struct KeepAwakeAcquire {
  std::string reason;  // a phone's device id
};
struct KeepAwakeRelease {
  std::string reason;
};
struct KeepAwakeForget {
  std::string reason;
};
struct KeepAwakeReleaseAll {};
struct KeepAwakeShutdown {};
// The exit handler's stop: handled as a shut-down, then acknowledged and the
// worker ends.
struct KeepAwakeStopAck {
  std::shared_ptr<std::promise<void>> reply;
};

using KeepAwakeMessage = std::variant<KeepAwakeSetEnabled, KeepAwakeAcquire, KeepAwakeRelease, KeepAwakeForget,
                                      KeepAwakeReleaseAll, KeepAwakeShutdown, KeepAwakeStopAck>;

// The unbounded channel between the senders and the worker; a push fails once
// the worker has ended. A stop request still queued then is answered by its
// promise's end.
using KeepAwakeChannel = MpscQueue<KeepAwakeMessage>;

// A sending end. Copies share one end; the worker applies a shut-down and
// ends when the last copy of the last end is gone. An empty sender (the
// worker did not start) drops every message.
class KeepAwakeSender {
 public:
  KeepAwakeSender() = default;
  explicit KeepAwakeSender(std::shared_ptr<KeepAwakeChannel> channel);
  // False when the message was dropped (no worker, or the worker has ended).
  bool send(KeepAwakeMessage m) const;
  explicit operator bool() const { return end_ != nullptr; }

 private:
  struct End {
    explicit End(std::shared_ptr<KeepAwakeChannel> c);
    ~End();
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    std::shared_ptr<KeepAwakeChannel> channel;
  };
  std::shared_ptr<End> end_;
};

// What the worker applies; owned by the worker's thread alone.
class KeepAwakeState {
 public:
  using Log = std::function<void(const std::string&)>;
  KeepAwakeState(bool enabled, std::shared_ptr<platform::KeepAwakeBackend> backend, Log log);

  // Applies one message and takes or drops the hold as the decision says.
  void apply(const KeepAwakeMessage& m);
  bool active() const { return hold_ != nullptr; }
  bool shut_down() const { return shut_down_; }
  // The count held for a reason (0 when none).
  uint32_t count(const std::string& reason) const;

 private:
  void decide();
  bool enabled_;
  bool shut_down_ = false;
  std::map<std::string, uint32_t> reasons_;
  std::unique_ptr<platform::WakeHold> hold_;
  std::shared_ptr<platform::KeepAwakeBackend> backend_;
  Log log_;
};

// The worker's thread. Releasing it asks the thread to stop (a shut-down that
// ends a hold) and joins it.
class KeepAwakeWorker {
 public:
  KeepAwakeWorker(std::shared_ptr<KeepAwakeChannel> channel, KeepAwakeState state);
  ~KeepAwakeWorker();
  KeepAwakeWorker(const KeepAwakeWorker&) = delete;
  KeepAwakeWorker& operator=(const KeepAwakeWorker&) = delete;

 private:
  std::jthread thread_;
};

// The managed handle on the worker's sending end ("keep_awake_sender"; empty
// when the thread could not be started). It also keeps the worker's thread.
class KeepAwakeHandle {
 public:
  static constexpr const char* kStateType = "KeepAwakeHandle";

  KeepAwakeHandle() = default;
  KeepAwakeHandle(KeepAwakeSender sender, std::shared_ptr<KeepAwakeWorker> worker)
      : sender_(std::move(sender)), worker_(std::move(worker)) {}
  const KeepAwakeSender& sender() const { return sender_; }

  // The exit step: sends the stop-and-acknowledge message and waits up to
  // `wait` for the worker's acknowledgement. False when it did not come.
  bool stop_and_wait(std::chrono::milliseconds wait = std::chrono::seconds(2)) const;

 private:
  KeepAwakeSender sender_;
  std::shared_ptr<KeepAwakeWorker> worker_;
};

// Starts the worker thread "velmor-awake" with its initial enabled state. On
// success the handle holds the sending end; otherwise the thread facility's
// error text.
Result<std::shared_ptr<KeepAwakeHandle>> start_keep_awake_worker(bool enabled,
                                                                 std::shared_ptr<platform::KeepAwakeBackend> backend,
                                                                 KeepAwakeState::Log log);

}  // namespace velmor::bridge
