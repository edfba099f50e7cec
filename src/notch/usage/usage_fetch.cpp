#include "notch/usage/usage_fetch.h"

#include "notch/usage/claude_provider.h"
#include "notch/usage/codex_provider.h"

namespace velmor::usage {

UsageResultChannel::Sender::Sender(std::shared_ptr<UsageResultChannel> ch) : ch_(std::move(ch)) {
  if (ch_) {
    std::lock_guard lk(ch_->mu_);
    ++ch_->senders_;
  }
}

UsageResultChannel::Sender::Sender(const Sender& other) : Sender(other.ch_) {}

UsageResultChannel::Sender& UsageResultChannel::Sender::operator=(const Sender& other) {
  if (this != &other) {
    reset();
    *this = Sender(other.ch_);
  }
  return *this;
}

UsageResultChannel::Sender& UsageResultChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

UsageResultChannel::Sender::~Sender() { reset(); }

void UsageResultChannel::Sender::reset() {
  if (!ch_) return;
  {
    std::lock_guard lk(ch_->mu_);
    --ch_->senders_;
  }
  ch_->cv_.notify_all();
  ch_.reset();
}

bool UsageResultChannel::Sender::send(UsageFetchMessage message) const {
  if (!ch_) return false;
  {
    std::lock_guard lk(ch_->mu_);
    if (!ch_->receiver_open_) return false;
    ch_->queue_.push_back(std::move(message));
  }
  ch_->cv_.notify_all();
  return true;
}

UsageResultChannel::Wait UsageResultChannel::receive(std::chrono::steady_clock::duration timeout,
                                                     UsageFetchMessage& out) {
  std::unique_lock lk(mu_);
  const bool ready = cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || senders_ == 0; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::Message;
  }
  return ready ? Wait::Closed : Wait::TimedOut;
}

void UsageResultChannel::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_open_ = false;
  queue_.clear();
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
  input.results.reset();
}

}  // namespace velmor::usage
