// The contract between the usage collector and the providers: what one worker
// is given, what a provider returns, and the channel that carries the result back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/mpsc_queue.h"
#include "notch/usage/usage_records.h"
#include "notch/usage/usage_targets.h"

namespace velmor::usage {

struct FetchedUsage {
  std::vector<LimitWindow> windows;
  std::string source;  // "statusline", "desktopCache", "cli", "anthropicApi", "chatgptApi", "rollout"
  std::optional<std::string> plan;
  Fidelity fidelity = Fidelity::Official;
  // When the source itself took these figures (a usage file's stamp, a cache
  // entry's or a rollout's write time, a kept probe's first run); none: now.
  std::optional<uint64_t> observedAtMs;
  bool operator==(const FetchedUsage&) const = default;
};

enum class FetchErrorKind {
  NeedsAuth,
  SignedOutByOwner,
  AccessDenied,
  TokenExpired,
  RateLimited,
  BadStatus,
  NothingMetered,
  Timeout,
  CurlMissing,
  Network,
};

struct UsageFetchError {
  FetchErrorKind kind = FetchErrorKind::Timeout;
  uint64_t until_ms = 0;  // RateLimited
  uint16_t status = 0;    // BadStatus
  std::string message;    // Network

  static UsageFetchError of(FetchErrorKind k) { return {k, 0, 0, {}}; }
  static UsageFetchError rate_limited(uint64_t until) { return {FetchErrorKind::RateLimited, until, 0, {}}; }
  static UsageFetchError bad_status(uint16_t s) { return {FetchErrorKind::BadStatus, 0, s, {}}; }
  static UsageFetchError network(std::string m) { return {FetchErrorKind::Network, 0, 0, std::move(m)}; }
  bool operator==(const UsageFetchError&) const = default;
};

using UsageFetchResult = std::variant<FetchedUsage, UsageFetchError>;

// The last successful probe result ("cli") the collector remembers per target.
struct ProbeMemory {
  uint64_t fetched_at_ms = 0;
  FetchedUsage usage;
};

// The base addresses (scheme, host and port) of the usage endpoints.
struct UsageEndpoints {
  std::string chatgpt_base = "https://chatgpt.com";
  std::string anthropic_base = "https://api.anthropic.com";
  // What names the usage request in the Claude desktop application's cache keys.
  std::string claude_web_host = "claude.ai";
  std::string anthropic_domain = "anthropic.com";
  // The desktop application's cache folder; empty: found from the environment.
  std::filesystem::path desktop_cache_dir;
};

// One result message: (target id, result).
using UsageFetchMessage = std::pair<std::string, UsageFetchResult>;

// Unbounded, many senders, one receiver. A send after the receiver has gone is
// dropped; the receiver learns when no sender is left.
class UsageResultChannel {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<UsageResultChannel> ch);
    Sender(const Sender& other);
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    // False when the receiver has gone (the message is dropped).
    bool send(UsageFetchMessage message) const;
    void reset();

   private:
    std::shared_ptr<UsageResultChannel> ch_;
  };

  using Wait = MpscQueue<UsageFetchMessage>::Wait;  // SendersGone: no sender is left

  static std::shared_ptr<UsageResultChannel> create() { return std::make_shared<UsageResultChannel>(); }
  // Waits up to `timeout` for one message.
  Wait receive(std::chrono::steady_clock::duration timeout, UsageFetchMessage& out);
  // The receiver stops listening; later sends fail.
  void close_receiver() { queue_.close_receiver(); }

 private:
  MpscQueue<UsageFetchMessage> queue_;
};

// Everything one worker owns: private copies, plus its sender.
struct UsageFetchInput {
  UsageTarget target;
  std::filesystem::path home_dir;
  std::filesystem::path app_data_dir;
  std::optional<ProbeMemory> probe_memory;
  bool backoff_active = false;
  std::optional<uint64_t> desktop_cache_at_ms;
  // Set by the provider to the time of a desktop-cache scan that found nothing.
  std::shared_ptr<std::atomic<uint64_t>> desktop_cache_scanned;
  UsageEndpoints endpoints;
  // Set at exit: outside programs a provider runs are stopped at once.
  std::shared_ptr<const std::atomic<bool>> stop;
  UsageResultChannel::Sender results;
};

// A provider: one result for the worker's target. A provider that throws ends its
// worker without a message (the collector then shows the target as timed out).
using ProviderFn = std::function<UsageFetchResult(const UsageFetchInput&)>;

// Chooses the provider by the target's provider.
UsageFetchResult provider_fetch_usage(const UsageFetchInput& input);

// The worker's body: runs the provider, sends (target id, result) and ends.
// Nothing escapes it; a failed send is ignored.
void usage_fetch_thread(UsageFetchInput input, const ProviderFn& provider);

}  // namespace velmor::usage
