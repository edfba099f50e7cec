// The workspace file commands' bodies.
#pragma once

#include "app/dispatcher.h"

namespace velmor::files {

void register_commands(app::Dispatcher& d);

}  // namespace velmor::files
