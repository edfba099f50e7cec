// All output of one terminal: the replay ring (newest 256 KiB, terminal
// queries blanked), the byte total, and the subscribed views with their
// unacknowledged byte counts, which the pump's flow control reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/output_channel.h"
#include "workspace/terminal/terminal_records.h"

namespace velmor::terminal {

inline constexpr size_t kReplayCapacity = 262144;
// The pump holds a batch while a view owes more than this.
inline constexpr uint64_t kFlowLimit = 524288;
// An acknowledgement down to this wakes the pump at once.
inline constexpr uint64_t kFlowResume = 131072;

using SteadyClock = std::chrono::steady_clock;

struct OutputSubscriber {
  uint64_t unacked = 0;
  std::shared_ptr<app::OutputChannel> channel;
  std::optional<SteadyClock::time_point> lag_since;
};

// A message published to every subscriber: output bytes or a text frame.
struct OutputMessage {
  bool is_frame = false;
  std::string bytes;             // output bytes
  nlohmann::ordered_json frame;  // text frame
  static OutputMessage output(std::string b) { return {false, std::move(b), nullptr}; }
  static OutputMessage text(nlohmann::ordered_json f) { return {true, {}, std::move(f)}; }
};

class TerminalOutput {
 public:
  // The first subscriber is the view that asked for the terminal; it gets no replay.
  TerminalOutput(SubscriberKey first, std::shared_ptr<app::OutputChannel> channel);

  // Publishes a batch or a frame to every subscriber (the pump only).
  void push(const OutputMessage& msg);
  // Attaches `key` with a replay of the ring; false once the output is closed.
  bool replay(SubscriberKey key, const std::shared_ptr<app::OutputChannel>& channel);
  void remove_subscriber(SubscriberKey key);
  // Gives a subscriber made without a channel (a shell started before any view
  // asked for it) its view's channel, before anything is published.
  void adopt_channel(SubscriberKey key, std::shared_ptr<app::OutputChannel> channel);
  void acknowledge(SubscriberKey key, uint64_t bytes);
  // Forgets every debt and wakes the pump (before a kill). From then on the
  // flow control holds nothing back: what the ending terminal still writes
  // (up to a full queue, more than the limit) must reach the views without
  // waiting for a view that may never acknowledge again.
  void wake_all_waiters();
  // Marks the output closed and wakes the pump (its exit handling, once).
  void close();
  bool closed() const { return closed_.load(); }

  // Blocks until every view may take another batch (the pump's flow control).
  // Lagging phones are dropped; views whose page side is gone are removed.
  void wait_for_room();

  // Snapshots for tests, metrics and the bridge.
  std::string ring_copy() const;
  uint64_t total() const;
  std::optional<SteadyClock::time_point> last_output() const;
  std::optional<uint64_t> unacked(SubscriberKey key) const;
  bool has_subscriber(SubscriberKey key) const;
  size_t subscriber_count() const;

  // Overridable for tests: the longest single wait of the flow control.
  std::chrono::milliseconds lag_drop_after{3000};

 private:
  void append_locked(std::string_view bytes);
  void scan_locked();

  char ring_at(size_t i) const { return ring_[(ring_start_ + i) % kReplayCapacity]; }
  void ring_set(size_t i, char c) { ring_[(ring_start_ + i) % kReplayCapacity] = c; }

  void wake_on_close(const std::shared_ptr<app::OutputChannel>& channel);

  // The lock and the pump's wake-up, shared with the channels' close callbacks
  // (which may outlive this output).
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Wake> wake_state_ = std::make_shared<Wake>();
  std::mutex& state_mu_ = wake_state_->mu;
  std::condition_variable& wake_ = wake_state_->cv;
  std::mutex send_mu_;
  // A circular buffer of kReplayCapacity bytes: ring_len_ bytes from ring_start_.
  std::vector<char> ring_;
  size_t ring_start_ = 0;
  size_t ring_len_ = 0;
  uint64_t total_ = 0;
  std::optional<SteadyClock::time_point> last_output_;
  size_t scan_pos_ = 0;
  std::unordered_map<SubscriberKey, OutputSubscriber, SubscriberKeyHash> subs_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> released_{false};
};

// Frames on a view's channel.
nlohmann::ordered_json replay_frame(uint64_t length, uint64_t offset);
nlohmann::ordered_json exit_frame(int32_t code, bool early, const std::optional<std::string>& signal);
nlohmann::ordered_json detached_frame();

}  // namespace velmor::terminal
