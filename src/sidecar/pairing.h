// Pairing codes: one live code at a time, short-lived, single-use and burnt
// after a few wrong tries; attempts are also limited per network address.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"

namespace velmor::sidecar {

struct PairingLimits {
  uint64_t code_ttl_ms = 5 * 60 * 1000;
  int wrong_tries_per_code = 5;   // then the code is burnt
  int attempts_per_address = 10;  // within the window below, right or wrong
  uint64_t address_window_ms = 10 * 60 * 1000;
};

enum class PairingOutcome {
  accepted,      // the code matched: it is now used up
  refused,       // no live code, wrong, expired or already used (one answer for all)
  burnt,         // wrong, and the code's last wrong try: the code is dead now
  rate_limited,  // this address tried too often
};

class PairingGate {
 public:
  explicit PairingGate(MsClock clock = system_ms_clock(), PairingLimits limits = {});

  struct Issued {
    std::string code;  // 8 characters of an alphabet without look-alikes
    uint64_t expires_at_ms = 0;
  };
  // Makes a new code; the previous one stops working.
  Issued issue();
  void cancel();
  // Checks a code typed or carried by a phone; `address` is its network
  // address (the key of the per-address limit). An accepted code's expiry
  // goes to `expires_at_ms` when given.
  PairingOutcome redeem(const std::string& typed, const std::string& address, uint64_t* expires_at_ms = nullptr);
  // Expiry of the live code, if any.
  std::optional<uint64_t> live_until() const;

  // "abcd-efgh", " ABCDEFGH " and "ABCDEFGH" are one code.
  static std::string normalize(const std::string& typed);

 private:
  MsClock clock_;
  PairingLimits limits_;
  mutable std::mutex mu_;
  std::optional<std::string> code_;
  uint64_t expires_at_ms_ = 0;
  int wrong_tries_ = 0;
  std::map<std::string, std::deque<uint64_t>> attempts_;
};

}  // namespace velmor::sidecar
