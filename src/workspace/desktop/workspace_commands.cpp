/*
 * Connects the workspace features to the dispatcher and creates the state objects they share.
 * Feature modules register their own commands, while open, reveal and drag-out are bound here as
 * small bodies that read the arguments and convert the outcome to an answer. Registration of
 * commands and of states are separate calls.
 */
#include "workspace/desktop/workspace_commands.h"

#include "workspace/desktop/drag_out.h"
#include "workspace/desktop/opener.h"
#include "workspace/docs/docgraph_scans.h"
#include "workspace/docs/docs_commands.h"
#include "workspace/git/git_commands.h"
#include "workspace/office/office_commands.h"
#include "workspace/office/office_convert.h"
#include "workspace/preview/preview_commands.h"
#include "workspace/preview/preview_roots.h"
#include "workspace/watch/watch_commands.h"

namespace velmor::workspace {

namespace {

// An empty optional is success and is answered with JSON null. Opening and revealing share the
// code "open", so only the message tells their failures apart.
app::Answer opener_answer(const std::optional<std::string>& err) {
  if (err) return app::Answer::fail(NativeError{"open", *err});
  return app::Answer::json(nullptr);
}

}  // namespace

void register_watch_git_preview_commands(app::Dispatcher& d) {
  register_watch_commands(d);
  register_git_commands(d);
  register_docs_commands(d);
  register_preview_commands(d);
  register_office_commands(d);
  d.set_body("fs_open_default",
             [](app::Invocation& inv) { return opener_answer(open_with_default_app(inv.text("path"))); });
  d.set_body("fs_reveal", [](app::Invocation& inv) { return opener_answer(reveal_in_file_manager(inv.text("path"))); });
  // Passes no wait, so the default of 3000 ms bounds how long this command blocks.
  d.set_body("fs_drag_out",
             [](app::Invocation& inv) { return app::Answer::from(fs_drag_out(inv.app_ptr(), inv.texts("paths"))); });
}

void manage_workspace_states(app::StateRegistry& states) {
  states.manage(std::make_shared<DocgraphScans>());
  states.manage(std::make_shared<PreviewRoots>());
  states.manage(std::make_shared<OfficeQueue>());
}

}  // namespace velmor::workspace
