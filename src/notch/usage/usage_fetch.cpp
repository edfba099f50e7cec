/*
 * Runs a usage provider on a worker and carries its result back through a counted channel. Each
 * Sender that holds a channel accounts for one sender in its queue, which is how the receiver
 * learns that the last worker has ended. usage_fetch_thread calls the provider, sends at most one
 * message and then gives up its Sender.
 */
#include "notch/usage/usage_fetch.h"

#include "notch/usage/claude_provider.h"
#include "notch/usage/codex_provider.h"

namespace velmor::usage {

UsageResultChannel::Sender::Sender(std::shared_ptr<UsageResultChannel> ch) : ch_(std::move(ch)) {
  if (ch_) ch_->queue_.add_sender();
}

UsageResultChannel::Sender::Sender(const Sender& other) : Sender(other.ch_) {}

UsageResultChannel::Sender& UsageResultChannel::Sender::operator=(const Sender& other) {
  if (this != &other) {
    // With both handles on one channel the count goes 2, 1, 2: `other` keeps it above zero
    // throughout.
    reset();
    *this = Sender(other.ch_);
  }
  return *this;
}

UsageResultChannel::Sender& UsageResultChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    // The count travels with the pointer, so add_sender isn't called; the emptied `other` later
    // drops nothing.
    ch_ = std::move(other.ch_);
  }
  return *this;
}

UsageResultChannel::Sender::~Sender() { reset(); }

void UsageResultChannel::Sender::reset() {
  if (!ch_) return;
  // Must precede the release below, which may destroy the channel and its queue.
  ch_->queue_.drop_sender();
  ch_.reset();
}

bool UsageResultChannel::Sender::send(UsageFetchMessage message) const {
  return ch_ && ch_->queue_.push(std::move(message));
}

UsageResultChannel::Wait UsageResultChannel::receive(std::chrono::steady_clock::duration timeout,
                                                     UsageFetchMessage& out) {
  return queue_.pop(timeout, out);
}

UsageFetchResult provider_fetch_usage(const UsageFetchInput& input) {
  if (input.target.provider == prefs::AgentKind::Codex) return codex_fetch_usage(input);
  return claude_fetch_usage(input);
}

void usage_fetch_thread(UsageFetchInput input, const ProviderFn& provider) {
  try {
    UsageFetchResult result = provider(input);
    (void)input.results.send({input.target.id, std::move(result)});
  } catch (...) {
    // A provider that fails without a result sends nothing.
  }
  // Reached after a throw too, so a failed worker stops counting as a sender.
  input.results.reset();
}

}  // namespace velmor::usage
