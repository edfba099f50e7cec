// Command bodies of fs_watch and fs_unwatch.
#pragma once

#include "app/dispatcher.h"

namespace velmor::workspace {

void register_watch_commands(app::Dispatcher& d);

}  // namespace velmor::workspace
