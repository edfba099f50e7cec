// The usage commands of the page: "ai_usage" and "ai_install_claude_hook".
#pragma once

#include "app/dispatcher.h"

namespace velmor::usage {

void register_usage_commands(app::Dispatcher& d);

}  // namespace velmor::usage
