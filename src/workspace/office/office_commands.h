// Command body of office_convert.
#pragma once

#include "app/dispatcher.h"

namespace velmor::workspace {

void register_office_commands(app::Dispatcher& d);

}  // namespace velmor::workspace
