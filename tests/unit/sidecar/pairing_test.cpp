/*
 * Drives a pairing gate through a clock moved by hand: each test issues a code, then passes a
 * typed text and a source address to redeem and checks the outcome. The gate holds the state that
 * the calls share, namely the live code, its count of wrong tries and the tries of each address,
 * so the order of calls within a test matters. Tests that need neither expiry nor attempt windows
 * build the gate with its defaults.
 */
#include <gtest/gtest.h>

#include <set>

#include "fakes/manual_clock.h"
#include "sidecar/pairing.h"

namespace velmor::sidecar {
namespace {

using fakes::ManualClock;

TEST(PairingGate, CodeWorksOnceWithinItsLifetime) {
  ManualClock clock{std::chrono::milliseconds(1'000'000)};
  PairingGate gate(clock.ms_clock());
  auto issued = gate.issue();
  ASSERT_EQ(issued.code.size(), 8u);
  EXPECT_EQ(issued.expires_at_ms, clock.ms() + 5 * 60 * 1000);
  // Typed in lower case with a dash and blanks, it is the same code.
  std::string typed = " " + issued.code.substr(0, 4) + "-" + issued.code.substr(4) + " ";
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(gate.redeem(typed, "10.0.0.2"), PairingOutcome::accepted);
  EXPECT_EQ(gate.redeem(issued.code, "10.0.0.2"), PairingOutcome::refused);
}

TEST(PairingGate, ExpiredCodeIsRefusedAndANewCodeReplacesTheOld) {
  ManualClock clock{std::chrono::milliseconds(1'000'000)};
  PairingGate gate(clock.ms_clock());
  auto first = gate.issue();
  // Issued at 1,000,000 ms, the code expires at 1,300,000, and at that very millisecond it is
  // already refused.
  clock.advance(std::chrono::minutes(5));  // exactly at expiry
  EXPECT_EQ(gate.redeem(first.code, "a"), PairingOutcome::refused);
  EXPECT_FALSE(gate.live_until());

  auto second = gate.issue();
  auto third = gate.issue();
  // Two issues may draw the same code, and then the older text is rightly still good.
  if (second.code != third.code) {
    EXPECT_EQ(gate.redeem(second.code, "a"), PairingOutcome::refused);
  }
  EXPECT_EQ(gate.redeem(third.code, "a"), PairingOutcome::accepted);
}

TEST(PairingGate, WrongTriesBurnTheCode) {
  ManualClock clock{std::chrono::milliseconds(1'000'000)};
  PairingGate gate(clock.ms_clock());
  auto issued = gate.issue();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(gate.redeem("WRONG" + std::to_string(i), "addr" + std::to_string(i)), PairingOutcome::refused);
  // The fifth wrong try from anywhere kills the code, and says so once.
  EXPECT_EQ(gate.redeem("WRONG4", "addr4"), PairingOutcome::burnt);
  EXPECT_EQ(gate.redeem("WRONG5", "addr5"), PairingOutcome::refused);
  // An address not seen before rules out the address limit as the cause: the right code fails
  // because it is burnt.
  EXPECT_EQ(gate.redeem(issued.code, "fresh"), PairingOutcome::refused);
  EXPECT_FALSE(gate.live_until());
}

TEST(PairingGate, EachAddressHasItsOwnAttemptWindow) {
  ManualClock clock{std::chrono::milliseconds(1'000'000)};
  PairingLimits limits;
  // Far above the eleven wrong tries made here, so the code is not burnt before the address limit
  // of ten is reached.
  limits.wrong_tries_per_code = 1000;
  limits.address_window_ms = 60 * 1000;
  PairingGate gate(clock.ms_clock(), limits);
  auto issued = gate.issue();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gate.redeem("nope", "1.2.3.4"), PairingOutcome::refused);
  // The eleventh try, even with the right code, is turned away.
  EXPECT_EQ(gate.redeem(issued.code, "1.2.3.4"), PairingOutcome::rate_limited);
  // Another address is not affected; the window passes for the first.
  EXPECT_EQ(gate.redeem("nope", "5.6.7.8"), PairingOutcome::refused);
  // All tries so far fell on one clock reading, so 60,000 ms later the window is over, while the
  // code still has four of its five minutes.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(gate.redeem(issued.code, "1.2.3.4"), PairingOutcome::accepted);
}

TEST(PairingGate, NoCodeNoPairing) {
  PairingGate gate;
  EXPECT_EQ(gate.redeem("", "a"), PairingOutcome::refused);
  auto issued = gate.issue();
  gate.cancel();
  EXPECT_EQ(gate.redeem(issued.code, "a"), PairingOutcome::refused);
}

TEST(PairingGate, CodesUseTheUnambiguousAlphabet) {
  PairingGate gate;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = gate.issue().code;
    seen.insert(code);
    for (char c : code) {
      EXPECT_NE(std::string("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(c), std::string::npos) << code;
    }
  }
  // Allows a few repeats by chance: at least 196 of the 200 codes must differ.
  EXPECT_GT(seen.size(), 195u);
}

}  // namespace
}  // namespace velmor::sidecar
