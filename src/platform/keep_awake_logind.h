// The logind backend of the keep-awake worker (GDBus on the system bus).
#pragma once

#include <memory>
#include <string>

#include "platform/keep_awake.h"

namespace velmor::platform {

// The same backend on a given bus address (tests run a private bus).
std::unique_ptr<KeepAwakeBackend> make_logind_keep_awake_at(std::string bus_address);

}  // namespace velmor::platform
