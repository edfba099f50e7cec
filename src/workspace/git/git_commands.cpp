#include "workspace/git/git_commands.h"

#include "workspace/git/git_status.h"

namespace velmor::workspace {

void register_git_commands(app::Dispatcher& d) {
  d.set_body("git_status", [](app::Invocation& inv) { return app::Answer::from(git_status(inv.text("dir"))); });
  d.set_body("git_diff", [](app::Invocation& inv) {
    return app::Answer::from(git_diff(inv.text("root"), inv.text("path")));
  });
}

}  // namespace velmor::workspace
