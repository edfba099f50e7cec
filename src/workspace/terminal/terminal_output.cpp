/*
 * Keeps the newest output of one terminal in a ring, sends each batch to the subscribed views and
 * tracks how many bytes each still owes. A push stores the batch, blanks terminal queries in the
 * stored copy, charges every view and then sends; acknowledgements lower the debt, and the pump
 * waits while a view owes too much. The send lock keeps publishing and attaching in order and is
 * taken before the state lock, which guards the ring and the views and is released before anything
 * is sent.
 */
#include "workspace/terminal/terminal_output.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/log.h"

namespace velmor::terminal {

namespace {

// Terminal queries that a replay must not ask again, in the order tried.
constexpr std::array<std::string_view, 10> kQueries = {
    std::string_view("\x1b[6n", 4),       std::string_view("\x1b[?6n", 5),
    std::string_view("\x1b[c", 3),        std::string_view("\x1b[0c", 4),
    std::string_view("\x1b[>c", 4),       std::string_view("\x1b[>0c", 5),
    std::string_view("\x1b]10;?\x07", 7), std::string_view("\x1b]10;?\x1b\\", 8),
    std::string_view("\x1b]11;?\x07", 7), std::string_view("\x1b]11;?\x1b\\", 8),
};

// A missing channel and an exception both count as a failed send, and in a push that removes the
// subscriber. A subscriber made without a channel must therefore get one before the first push.
bool send_message(app::OutputChannel* ch, const OutputMessage& msg) {
  if (!ch) return false;
  try {
    return msg.is_frame ? ch->send_ordered(msg.frame) : ch->send_bytes(msg.bytes);
  } catch (...) {
    return false;
  }
}

}  // namespace

nlohmann::ordered_json replay_frame(uint64_t length, uint64_t offset) {
  return {{"length", length}, {"offset", offset}, {"type", "replay"}};
}

nlohmann::ordered_json exit_frame(int32_t code, bool early, const std::optional<std::string>& signal) {
  return {{"code", code},
          {"early", early},
          {"signal", signal ? nlohmann::ordered_json(*signal) : nlohmann::ordered_json(nullptr)},
          {"type", "exit"}};
}

nlohmann::ordered_json detached_frame() { return {{"type", "detached"}, {"reason", "lagged"}}; }

TerminalOutput::TerminalOutput(SubscriberKey first, std::shared_ptr<app::OutputChannel> channel)
    : ring_(kReplayCapacity) {
  // Has to come before the next line, which moves the channel away.
  wake_on_close(channel);
  subs_.emplace(first, OutputSubscriber{0, std::move(channel), std::nullopt});
}

void TerminalOutput::wake_on_close(const std::shared_ptr<app::OutputChannel>& channel) {
  if (!channel) return;
  // A view whose page went away (a reload) is dropped by the pump at once, not
  // at its next periodic check. Taking the lock first means a pump between its
  // check and its wait cannot miss the wake-up.
  channel->on_closed([weak = std::weak_ptr<Wake>(wake_state_)] {
    if (auto w = weak.lock()) {
      { std::lock_guard lk(w->mu); }
      w->cv.notify_all();
    }
  });
}

// The caller holds the state lock. The total counts every byte ever published, including those the
// ring has since dropped.
void TerminalOutput::append_locked(std::string_view bytes) {
  total_ += bytes.size();
  last_output_ = SteadyClock::now();
  if (bytes.size() >= kReplayCapacity) {
    // Only the newest bytes stay.
    bytes = bytes.substr(bytes.size() - kReplayCapacity);
    std::memcpy(ring_.data(), bytes.data(), kReplayCapacity);
    ring_start_ = 0;
    ring_len_ = kReplayCapacity;
    scan_pos_ = 0;
    return;
  }
  // The number of oldest bytes that must go: with 262000 stored and 500 arriving, 356 are dropped.
  size_t over = ring_len_ + bytes.size() > kReplayCapacity ? ring_len_ + bytes.size() - kReplayCapacity : 0;
  ring_start_ = (ring_start_ + over) % kReplayCapacity;
  ring_len_ -= over;
  // The scan position counts from the start of the ring, so it moves back by as much as the start
  // moved forward.
  scan_pos_ = scan_pos_ > over ? scan_pos_ - over : 0;
  size_t end = (ring_start_ + ring_len_) % kReplayCapacity;
  // A batch that reaches the end of the buffer continues at its front: at position 262100, 100
  // bytes split into 44 and 56.
  size_t first = std::min(bytes.size(), kReplayCapacity - end);
  std::memcpy(ring_.data() + end, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  ring_len_ += bytes.size();
}

// Blanks whole queries with zero bytes of the same length, so the stored length and the replay
// offsets do not change. Only the ring is altered; the live views get the batch as it came. The
// caller holds the state lock.
void TerminalOutput::scan_locked() {
  size_t i = scan_pos_;
  while (i < ring_len_) {
    if (ring_at(i) != '\x1b') {
      // Jump to the next ESC of this contiguous stretch of the ring.
      size_t phys = (ring_start_ + i) % kReplayCapacity;
      // The search stops where the buffer wraps, and the next round goes on from its front.
      size_t len = std::min(ring_len_ - i, kReplayCapacity - phys);
      const void* hit = std::memchr(ring_.data() + phys, '\x1b', len);
      i += hit ? static_cast<size_t>(static_cast<const char*>(hit) - (ring_.data() + phys)) : len;
      continue;
    }
    bool blanked = false;
    for (auto q : kQueries) {
      if (i + q.size() > ring_len_) continue;
      bool eq = true;
      for (size_t k = 1; k < q.size() && eq; ++k) eq = ring_at(i + k) == q[k];
      if (!eq) continue;
      for (size_t k = 0; k < q.size(); ++k) ring_set(i + k, '\0');
      i += q.size();
      blanked = true;
      break;
    }
    if (blanked) continue;
    // A query cut by the end of the batch: look again from here next time.
    size_t rem = ring_len_ - i;
    for (auto q : kQueries) {
      // Only queries longer than what is left can be cut. If the batch ends in "\x1b[", the
      // position stays on that ESC, and a following "6n" completes the query, which is then
      // blanked. Nothing after this ESC goes unchecked, as the prefix reaches to the end of the
      // ring.
      if (rem >= q.size()) continue;
      bool prefix = true;
      for (size_t k = 1; k < rem && prefix; ++k) prefix = ring_at(i + k) == q[k];
      if (prefix) {
        scan_pos_ = i;
        return;
      }
    }
    ++i;
  }
  scan_pos_ = ring_len_;
}

void TerminalOutput::push(const OutputMessage& msg) {
  // Held through the sends, so an attaching view cannot slip in between the storing of a batch and
  // its sending, and get it twice.
  std::lock_guard send(send_mu_);
  std::vector<std::pair<SubscriberKey, std::shared_ptr<app::OutputChannel>>> targets;
  {
    std::lock_guard lk(state_mu_);
    // Frames are not stored in the ring and cost a view nothing.
    uint64_t n = 0;
    if (!msg.is_frame) {
      n = msg.bytes.size();
      append_locked(msg.bytes);
      scan_locked();
    }
    targets.reserve(subs_.size());
    for (auto& [key, sub] : subs_) {
      // Charged before the send, so an acknowledgement that arrives at once finds the debt it
      // pays.
      sub.unacked = sub.unacked > UINT64_MAX - n ? UINT64_MAX : sub.unacked + n;
      // Copied so that the sends run without the state lock; a slow channel then does not hold up
      // acknowledgements.
      targets.emplace_back(key, sub.channel);
    }
  }
  for (auto& [key, ch] : targets)
    if (!send_message(ch.get(), msg)) remove_subscriber(key);
}

// The send lock is held from the copy to the last send, so the next live batch follows the replay
// with no gap or repeat. True means only that the output was open: a failed send also returns
// true, with the subscriber removed.
bool TerminalOutput::replay(SubscriberKey key, const std::shared_ptr<app::OutputChannel>& channel) {
  std::lock_guard send(send_mu_);
  if (closed_.load()) return false;
  wake_on_close(channel);
  std::string copy;
  uint64_t total = 0;
  {
    std::lock_guard lk(state_mu_);
    copy.resize(ring_len_);
    size_t first = std::min(ring_len_, kReplayCapacity - ring_start_);
    std::memcpy(copy.data(), ring_.data() + ring_start_, first);
    std::memcpy(copy.data() + first, ring_.data(), ring_len_ - first);
    total = total_;
    // Takes the place of an earlier subscriber under this key. The replay itself is owed, so the
    // view has to acknowledge those bytes too.
    subs_[key] = OutputSubscriber{copy.size(), channel, std::nullopt};
  }
  // The offset is the number of bytes that came before the replay: a total of 300000 with 262144
  // stored gives 37856.
  bool ok = send_message(channel.get(), OutputMessage::text(replay_frame(copy.size(), total - copy.size())));
  if (ok && !copy.empty()) ok = send_message(channel.get(), OutputMessage::output(std::move(copy)));
  if (!ok) {
    // Only this attach's subscriber goes; a newer one under the same key stays.
    std::lock_guard lk(state_mu_);
    auto it = subs_.find(key);
    if (it != subs_.end() && it->second.channel == channel) subs_.erase(it);
  }
  // The pump may be waiting on the debt of the subscriber just replaced.
  wake_.notify_all();
  return true;
}

void TerminalOutput::adopt_channel(SubscriberKey key, std::shared_ptr<app::OutputChannel> channel) {
  std::lock_guard send(send_mu_);
  // Registered before the state lock is taken, because the callback takes that same lock.
  wake_on_close(channel);
  std::lock_guard lk(state_mu_);
  subs_[key].channel = std::move(channel);
}

void TerminalOutput::remove_subscriber(SubscriberKey key) {
  {
    std::lock_guard lk(state_mu_);
    subs_.erase(key);
  }
  wake_.notify_all();
}

void TerminalOutput::acknowledge(SubscriberKey key, uint64_t bytes) {
  bool wake = false;
  {
    std::lock_guard lk(state_mu_);
    auto it = subs_.find(key);
    if (it == subs_.end()) return;
    auto& s = it->second;
    // Acknowledging more than is owed leaves zero instead of wrapping to a huge debt.
    s.unacked = bytes > s.unacked ? 0 : s.unacked - bytes;
    // A debt between the two thresholds does not wake the pump: 600000 less 200000 leaves 400000,
    // which is under the limit, but the pump sees it only at its next wake-up or when its wait
    // runs out.
    if (s.unacked <= kFlowResume) {
      s.lag_since.reset();
      wake = true;
    }
  }
  if (wake) wake_.notify_all();
}

void TerminalOutput::wake_all_waiters() {
  {
    std::lock_guard lk(state_mu_);
    // Set under the lock, so a pump that has tested the flag but not yet begun to wait cannot miss
    // the wake-up.
    released_.store(true);
    for (auto& [key, s] : subs_) {
      s.unacked = 0;
      s.lag_since.reset();
    }
  }
  wake_.notify_all();
}

void TerminalOutput::close() {
  closed_.store(true);
  wake_.notify_all();
}

// Judges every view afresh on each round, so an early or spurious wake-up does no harm. Once the
// debts have been released it returns at once.
void TerminalOutput::wait_for_room() {
  for (;;) {
    std::unique_lock lk(state_mu_);
    if (released_.load()) return;
    auto now = SteadyClock::now();
    auto limit = lag_drop_after;
    bool held = false;
    std::vector<std::shared_ptr<app::OutputChannel>> dropped;
    for (auto it = subs_.begin(); it != subs_.end();) {
      auto& s = it->second;
      // A view whose page side is gone would never acknowledge again.
      if (!s.channel || s.channel->closed()) {
        it = subs_.erase(it);
        continue;
      }
      if (s.unacked <= kFlowLimit) {
        s.lag_since.reset();
      } else if (it->first.is_local()) {
        // A local view holds the pump for as long as it owes too much; only other views are
        // dropped for lagging.
        held = true;
      } else {
        // The lag runs from the first round that finds the view over the limit, not from its last
        // acknowledgement.
        if (!s.lag_since) s.lag_since = now;
        auto lagging = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.lag_since);
        if (lagging >= lag_drop_after) {
          dropped.push_back(std::move(s.channel));
          it = subs_.erase(it);
          continue;
        }
        held = true;
        // Wakes the pump when the next view falls due: after 1200 ms of lag with the default of
        // 3000, it waits at most 1800.
        limit = std::min(limit, lag_drop_after - lagging);
      }
      ++it;
    }
    if (!dropped.empty()) {
      lk.unlock();
      for (auto& ch : dropped) {
        send_message(ch.get(), OutputMessage::text(detached_frame()));
        app::log_bare("Ponte iPhone: assinante remoto desligado por atraso.");
        ch.reset();
      }
      // The views may have changed while the lock was released, so they are judged again.
      continue;
    }
    if (!held) return;
    wake_.wait_for(lk, limit);
  }
}

std::string TerminalOutput::ring_copy() const {
  std::lock_guard lk(state_mu_);
  std::string out(ring_len_, '\0');
  for (size_t i = 0; i < ring_len_; ++i) out[i] = ring_at(i);
  return out;
}

uint64_t TerminalOutput::total() const {
  std::lock_guard lk(state_mu_);
  return total_;
}

// Empty until the first batch of bytes; frames do not count as output.
std::optional<SteadyClock::time_point> TerminalOutput::last_output() const {
  std::lock_guard lk(state_mu_);
  return last_output_;
}

// An unknown key gives nothing, whereas a view that has acknowledged everything gives zero.
std::optional<uint64_t> TerminalOutput::unacked(SubscriberKey key) const {
  std::lock_guard lk(state_mu_);
  auto it = subs_.find(key);
  if (it == subs_.end()) return std::nullopt;
  return it->second.unacked;
}

bool TerminalOutput::has_subscriber(SubscriberKey key) const {
  std::lock_guard lk(state_mu_);
  return subs_.count(key) > 0;
}

size_t TerminalOutput::subscriber_count() const {
  std::lock_guard lk(state_mu_);
  return subs_.size();
}

}  // namespace velmor::terminal
