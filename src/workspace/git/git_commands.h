// Command bodies of git_status and git_diff.
#pragma once

#include "app/dispatcher.h"

namespace velmor::workspace {

void register_git_commands(app::Dispatcher& d);

}  // namespace velmor::workspace
