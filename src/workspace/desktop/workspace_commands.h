// The workspace commands beside the file commands (watching, git, documentation
// scan, preview, Office conversion, open/reveal/drag-out) and their states.
#pragma once

#include "app/dispatcher.h"
#include "app/state_registry.h"

namespace velmor::workspace {

void register_watch_git_preview_commands(app::Dispatcher& d);

// Registers the empty DocgraphScans and PreviewRoots and an OfficeQueue.
void manage_workspace_states(app::StateRegistry& states);

}  // namespace velmor::workspace
