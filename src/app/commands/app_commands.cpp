/*
 * Gives several commands their bodies on the dispatcher, each a small lambda that gathers facts
 * about the program or its default shell when called and wraps them as an answer.
 */
#include "app/commands/app_commands.h"

#include <unistd.h>

#include "app/app_info.h"
#include "app/main_window.h"
#include "common/clock.h"
#include "platform/file_manager.h"
#include "workspace/terminal/shell.h"
#include "workspace/terminal/terminal_prefs.h"

namespace velmor::app {

namespace {

// A failed result passes on its own error, and a successful one goes out as ordered JSON, so its
// keys keep the order they were built in.
Answer answer(Result<nlohmann::ordered_json> r) {
  if (!r) return Answer::fail(r.error());
  return Answer::ordered(*r);
}

}  // namespace

// set_body throws for a name the command table lacks, so a misspelt name stops setup here.
void register_app_commands(Dispatcher& d) {
  d.set_body("app_paths", [](Invocation&) { return answer(app_paths_info()); });
  d.set_body("app_platform", [](Invocation& inv) {
    auto shell = terminal::resolve_default_shell(terminal::terminal_prefs_for(inv));
    return answer(app_platform_info(terminal::serialize_shell_flavor(shell.flavor),
                                    platform::desktop_file_manager_name()));
  });
  d.set_body("app_shell", [](Invocation& inv) {
    auto shell = terminal::resolve_default_shell(terminal::terminal_prefs_for(inv));
    return Answer::ordered(terminal::serialize_shell_probe(shell));
  });
  d.set_body("detect_project_roots", [](Invocation&) { return answer(project_root_candidates()); });
  d.set_body("app_selftest_paths", [](Invocation&) {
    return answer(selftest_paths(static_cast<uint64_t>(::getpid()), now_ms()));
  });
  register_window_commands(d);
}

}  // namespace velmor::app
