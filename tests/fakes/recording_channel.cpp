/*
 * Records sends under one mutex and lets a test wait for them or interfere with them. A send first
 * passes admit(), which may hold it back or turn it away, then updates the counts and whatever the
 * Keep setting retains, and finally wakes the waiters. A change counter lets one kind of wait run
 * its predicate without the lock and still miss nothing. Hooks and close notices also run outside
 * the lock, so they can call back into the channel.
 */
#include "fakes/recording_channel.h"

#include <chrono>

namespace velmor::fakes {

namespace {

// A held send that nobody lets go (a test that failed half-way) ends by itself.
constexpr auto kLongestHold = std::chrono::seconds(60);

}  // namespace

// Needs the lock held on entry and holds it again on return, but gives it up while waiting.
// Closing does not release a held send: it goes on waiting for hold(false) or the time limit, and
// only then sees that the channel is closed.
bool RecordingChannel::admit(std::unique_lock<std::mutex>& lk) {
  if (held_) {
    waiting_ = true;
    ++changes_;
    cv_.notify_all();
    cv_.wait_for(lk, kLongestHold, [&] { return !held_; });
    waiting_ = false;
  }
  return !closed_;
}

bool RecordingChannel::send_bytes(std::string_view bytes) {
  std::shared_ptr<const std::function<void(std::string_view)>> hook;
  {
    std::unique_lock lk(mu_);
    if (!admit(lk)) return false;
    byte_count_ += bytes.size();
    ++message_count_;
    // The counts above rise even when nothing is kept, so wait_bytes() works with any Keep
    // setting, while bytes() stays empty unless all is kept.
    if (keep_ == Keep::all) {
      messages_.push_back({false, std::string(bytes), nullptr});
      bytes_.append(bytes);
    }
    ++changes_;
    // Copied under the lock so the hook stays alive for this send even if on_bytes() replaces it
    // meanwhile. It runs after the message is recorded, so it already finds it in the channel.
    hook = on_bytes_;
  }
  cv_.notify_all();
  if (hook) (*hook)(bytes);
  return true;
}

bool RecordingChannel::send_json(const nlohmann::json& value) {
  {
    std::unique_lock lk(mu_);
    if (!admit(lk)) return false;
    ++message_count_;
    if (keep_ != Keep::none) messages_.push_back({true, {}, value});
    ++changes_;
  }
  cv_.notify_all();
  return true;
}

bool RecordingChannel::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::vector<RecordingChannel::Message> RecordingChannel::messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::string RecordingChannel::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::vector<nlohmann::json> RecordingChannel::json_messages() const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& m : messages_)
    if (m.json) out.push_back(m.value);
  return out;
}

size_t RecordingChannel::byte_count() const {
  std::lock_guard lk(mu_);
  return byte_count_;
}

size_t RecordingChannel::message_count() const {
  std::lock_guard lk(mu_);
  return message_count_;
}

// The counter is read before the predicate runs. If it was 4 and a send makes it 5 while the
// predicate is looking, the wait below returns at once instead of sleeping through that change.
bool RecordingChannel::wait_for(const std::function<bool(const RecordingChannel&)>& pred, int timeout_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(mu_);
      seen = changes_;
    }
    // Looked at outside the lock: the predicate reads the channel.
    if (pred(*this)) return true;
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return changes_ != seen; })) {
      // The predicate takes this lock itself, so it must be released before the last look once
      // time is up.
      lk.unlock();
      return pred(*this);
    }
  }
}

bool RecordingChannel::wait_for(const std::function<bool(const std::string&)>& pred, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(bytes_); });
}

// Goes through the kept messages from the first on each wake, so one that came before the call
// counts too. With Keep::none nothing is stored and the wait can only time out.
bool RecordingChannel::wait_json(const std::function<bool(const nlohmann::json&)>& pred, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& m : messages_)
      if (m.json && pred(m.value)) return true;
    return false;
  });
}

bool RecordingChannel::wait_bytes(size_t n, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return byte_count_ >= n; });
}

bool RecordingChannel::wait_messages(size_t n, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return message_count_ >= n; });
}

void RecordingChannel::close() {
  // Closed is set first, so a callback that asks closed() gets true.
  close_without_notice();
  notify_closed();
}

void RecordingChannel::close_without_notice() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ++changes_;
  }
  cv_.notify_all();
}

void RecordingChannel::hold(bool held) {
  {
    std::lock_guard lk(mu_);
    held_ = held;
    ++changes_;
  }
  cv_.notify_all();
}

bool RecordingChannel::wait_holding(int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return waiting_; });
}

void RecordingChannel::on_bytes(std::function<void(std::string_view)> fn) {
  // An empty function becomes a null pointer, which sends skip. A send already under way may still
  // run the old hook after this returns, so what that hook captured must live until then.
  auto hook = fn ? std::make_shared<const std::function<void(std::string_view)>>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  on_bytes_ = std::move(hook);
}

}  // namespace velmor::fakes
