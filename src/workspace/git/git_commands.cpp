/*
 * Connects the git_status and git_diff commands to their functions, reading the text arguments
 * from the invocation.
 */
#include "workspace/git/git_commands.h"

#include "workspace/git/git_status.h"

namespace velmor::workspace {

namespace {

// Passes an error on unchanged; a success is converted to JSON that keeps its member order.
template <class T>
app::Answer ordered_answer(Result<T> r) {
  if (!r.ok()) return app::Answer::fail(std::move(r).take_error());
  return app::Answer::ordered(nlohmann::ordered_json(*r));
}

}  // namespace

void register_git_commands(app::Dispatcher& d) {
  d.set_body("git_status", [](app::Invocation& inv) { return ordered_answer(git_status(inv.text("dir"))); });
  d.set_body("git_diff",
             [](app::Invocation& inv) { return ordered_answer(git_diff(inv.text("root"), inv.text("path"))); });
}

}  // namespace velmor::workspace
