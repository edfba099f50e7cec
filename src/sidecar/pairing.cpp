/*
 * Hands out pairing codes and checks them, keeping one live code plus a short history of attempts
 * per address. issue() replaces the code and resets its count of wrong tries; redeem() first
 * charges the attempt to the address, then checks the expiry and the code itself. The code, its
 * expiry, the count and the history are all guarded by mu_.
 */
#include "sidecar/pairing.h"
#include "common/secret_compare.h"

#include "common/random_token.h"
#include "sidecar/secrets.h"

namespace velmor::sidecar {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";  // no I, L, O, 0, 1
constexpr size_t kCodeLength = 8;
constexpr size_t kMaxTrackedAddresses = 4096;
}  // namespace

PairingGate::PairingGate(MsClock clock, PairingLimits limits) : clock_(std::move(clock)), limits_(limits) {}

PairingGate::Issued PairingGate::issue() {
  // The program refuses to run without libsodium, so a code can always be made.
  std::string code = random_code(kAlphabet, kCodeLength).value();
  std::lock_guard lock(mu_);
  code_ = code;
  expires_at_ms_ = clock_() + limits_.code_ttl_ms;
  wrong_tries_ = 0;
  return Issued{code, expires_at_ms_};
}

void PairingGate::cancel() {
  std::lock_guard lock(mu_);
  code_.reset();
}

std::optional<uint64_t> PairingGate::live_until() const {
  std::lock_guard lock(mu_);
  // Reads only: an expired code stays stored until redeem() or cancel() clears it or issue()
  // replaces it.
  if (!code_ || clock_() >= expires_at_ms_) return std::nullopt;
  return expires_at_ms_;
}

std::string PairingGate::normalize(const std::string& typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
    // Stops at 65 characters, enough to differ from an 8-character code without copying a huge
    // input.
    if (out.size() > 64) break;
  }
  return out;
}

PairingOutcome PairingGate::redeem(const std::string& typed, const std::string& address, uint64_t* expires_at_ms) {
  const uint64_t now = clock_();
  std::lock_guard lock(mu_);
  // Per-address window: every attempt counts, so guessing from one address is slow.
  auto& times = attempts_[address];
  while (!times.empty() && now - times.front() >= limits_.address_window_ms) times.pop_front();
  // With the default limit of 10, the eleventh attempt inside the window stops here and is not
  // recorded, so being turned away does not lengthen the wait.
  if (static_cast<int>(times.size()) >= limits_.attempts_per_address) return PairingOutcome::rate_limited;
  times.push_back(now);
  if (attempts_.size() > kMaxTrackedAddresses) {
    // Forget addresses whose window has passed; the map never grows without bound.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      if (it->second.empty() || now - it->second.back() >= limits_.address_window_ms)
        it = attempts_.erase(it);
      else
        ++it;
    }
  }

  if (!code_) return PairingOutcome::refused;
  if (now >= expires_at_ms_) {
    code_.reset();
    return PairingOutcome::refused;
  }
  const std::string given = normalize(typed);
  if (!velmor::constant_time_equal(given, *code_)) {
    // With the default limit of 5, wrong tries 1 to 4 leave the code live; the fifth makes 5 < 5
    // false and kills it.
    if (++wrong_tries_ < limits_.wrong_tries_per_code) return PairingOutcome::refused;
    code_.reset();
    return PairingOutcome::burnt;
  }
  code_.reset();  // single use
  if (expires_at_ms) *expires_at_ms = expires_at_ms_;
  return PairingOutcome::accepted;
}

}  // namespace velmor::sidecar
