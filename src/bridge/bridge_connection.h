// The shared record of one live phone connection. The connection task is the
// only consumer of its outgoing queue; the device registry, the calls in
// flight and the phone's output channels hold it to queue messages, to close
// the connection or to learn its identity. Nothing here ever waits on the
// phone: every queueing is a try.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmor::bridge {

// Largest message either side may send (also the incoming frame limit).
inline constexpr size_t kMaxMessageBytes = 1'048'576;
// Outgoing messages a connection may hold before the phone counts as lagging.
inline constexpr size_t kOutgoingCapacity = 4096;

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Wakes the connection loop. A notification given while the loop is busy is
// kept (at most one) and wakes its next wait.
class WakeSignal {
 public:
  void notify();
  // Takes the kept notification, if any.
  bool take() { return pending_.exchange(false); }
  bool pending() const { return pending_.load(); }
  // The loop's waker: called (from any thread) on every notification.
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::function<void()> waker_;
};

// The bounded multi-producer queue of messages for the phone.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(size_t capacity, std::function<void()> on_push = {})
      : capacity_(capacity), on_push_(std::move(on_push)) {}
  // False when the queue is full or closed; never waits.
  bool try_push(WsMessage m);
  std::optional<WsMessage> try_pop();
  bool empty() const;
  // Drops what is queued; later pushes fail.
  void close();
  void set_on_push(std::function<void()> on_push);

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  bool closed_ = false;
  std::deque<WsMessage> items_;
  std::function<void()> on_push_;
};

struct CloseFrame {
  uint16_t code = 0;
  std::string reason;
};

struct BridgeConnection {
  BridgeConnection(std::optional<std::string> device, uint64_t subscriber)
      : device_id(std::move(device)), subscriber_id(subscriber) {}

  // The id a device-authenticated phone presented; none for the bearer token
  // and the developer mode. Compared byte for byte.
  const std::optional<std::string> device_id;
  OutgoingQueue outgoing{kOutgoingCapacity};
  // The one-way switch from running to closing.
  std::atomic<bool> closing{false};
  WakeSignal wake;
  std::mutex lagging_mu;
  std::vector<uint32_t> lagging_channels;
  // The connection number: this phone's identity at the terminal manager,
  // always with the owner kind "remote".
  const uint64_t subscriber_id;
  std::mutex close_mu;
  std::optional<CloseFrame> close_slot;
  std::mutex bindings_mu;
  std::map<uint32_t, uint32_t> channel_bindings;  // terminal id -> channel number
  std::mutex calls_mu;
  std::set<uint64_t> active_calls;

  // Sets the closing flag and wakes the loop (the loop then ends).
  void close_from_desktop();
  // Records a channel whose message could not be queued.
  void mark_lagging(uint32_t channel);
  std::vector<uint32_t> take_lagging();
  std::optional<CloseFrame> take_close_frame();
};

// Queues one result or event message without waiting: ok, or the text of
// "native.error.bridgeDisconnected" (closing: dropped) or of
// "native.error.bridgeLagging" (too long, full or closed queue: dropped, and
// the connection is closed).
Status map_bridge_send_error(BridgeConnection& conn, WsMessage message);

}  // namespace velmor::bridge
