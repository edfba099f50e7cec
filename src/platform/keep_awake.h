// Keeping the computer from sleeping while a phone is connected. The keep-awake
// worker decides when; a backend asks the system. On Linux the hold is a logind
// "idle:sleep" inhibitor: a file descriptor that keeps the inhibition alive for
// as long as it stays open.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace velmor::platform {

// One hold on the system's idle sleep; releasing the object ends it.
class WakeHold {
 public:
  virtual ~WakeHold() = default;
};

class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;
  // Takes a hold, or the system's description of why it cannot.
  virtual Result<std::unique_ptr<WakeHold>> hold() = 0;
};

// logind's Inhibit("idle:sleep", ..., "block") on the system bus.
std::unique_ptr<KeepAwakeBackend> make_logind_keep_awake();

}  // namespace velmor::platform
