/*
 * Connects the preview_register command to register_preview_root, passing its "root" text and the
 * shared PreviewRoots state, and answers with the result.
 */
#include "workspace/preview/preview_commands.h"

#include "workspace/preview/preview_roots.h"

namespace velmor::workspace {

void register_preview_commands(app::Dispatcher& d) {
  d.set_body("preview_register", [](app::Invocation& inv) {
    return app::Answer::from(register_preview_root(*inv.state<PreviewRoots>(), inv.text("root")));
  });
}

}  // namespace velmor::workspace
