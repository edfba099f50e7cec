// Wall-clock time as Unix milliseconds; every "...Ms" field in records uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace velmor {

// A clock set before 1970 reads as 0 rather than wrapping around.
inline uint64_t now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms <= 0 ? 0 : static_cast<uint64_t>(ms);
}

// Injectable clock for code whose behaviour depends on time (caches, leases).
using MsClock = std::function<uint64_t()>;
inline MsClock system_ms_clock() {
  return [] { return now_ms(); };
}

}  // namespace velmor
