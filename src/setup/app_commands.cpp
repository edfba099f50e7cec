/*
 * Gives the shell's own commands their bodies, which gather paths, platform and shell details when
 * they are called, not when they are registered. Results that can fail pass through answer, which
 * turns an error into a failed answer.
 */
#include "setup/app_commands.h"

#include <unistd.h>

#include <chrono>

#include "app/app_info.h"
#include "app/main_window.h"
#include "platform/file_manager.h"
#include "workspace/terminal/shell.h"
#include "workspace/terminal/terminal_prefs.h"

namespace velmor::app {

namespace {

Answer answer(Result<nlohmann::ordered_json> r) {
  if (!r) return Answer::fail(r.error());
  return Answer::ordered(*r);
}

// Milliseconds since 1970 (truncated), 0 for a clock set before it.
uint64_t unix_ms_or_zero() {
  // The sign is tested before the cast to unsigned, because a negative count would wrap to a huge
  // number: -5 gives 0 here.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
}

}  // namespace

void register_app_commands(Dispatcher& d) {
  d.set_body("app_paths", [](Invocation&) { return answer(app_paths_info()); });
  d.set_body("app_platform", [](Invocation& inv) {
    // The shell is resolved again on each call, from the terminal preferences found through this
    // invocation, so nothing is cached between calls.
    auto shell = terminal::resolve_default_shell(terminal::terminal_prefs_for(inv));
    return answer(
        app_platform_info(terminal::serialize_shell_flavor(shell.flavor), platform::desktop_file_manager_name()));
  });
  d.set_body("app_shell", [](Invocation& inv) {
    auto shell = terminal::resolve_default_shell(terminal::terminal_prefs_for(inv));
    return Answer::ordered(terminal::serialize_shell_probe(shell));
  });
  d.set_body("detect_project_roots", [](Invocation&) { return answer(project_root_candidates()); });
  d.set_body("app_selftest_paths",
             [](Invocation&) { return answer(selftest_paths(static_cast<uint64_t>(::getpid()), unix_ms_or_zero())); });
  register_window_commands(d);
}

}  // namespace velmor::app
