// The usage commands of the page: "ai_usage", "ai_install_claude_hook" and the
// usage-aware "agent_profiles".
#pragma once

#include "app/dispatcher.h"

namespace velmor::usage {

void register_usage_commands(app::Dispatcher& d);

}  // namespace velmor::usage
