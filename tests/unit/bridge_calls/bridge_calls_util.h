// Waiting in the bridge call tests.
#pragma once

#include <chrono>
#include <functional>

#include "support/eventually.h"

// Polls until `cond` holds or the limit passes.
inline bool bridge_wait(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return velmor::support::eventually(cond, limit);
}
