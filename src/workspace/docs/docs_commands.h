// Command bodies of docgraph_scan and docgraph_cancel.
#pragma once

#include "app/dispatcher.h"

namespace velmor::workspace {

void register_docs_commands(app::Dispatcher& d);

}  // namespace velmor::workspace
