// Command body of preview_register.
#pragma once

#include "app/dispatcher.h"

namespace velmor::workspace {

void register_preview_commands(app::Dispatcher& d);

}  // namespace velmor::workspace
