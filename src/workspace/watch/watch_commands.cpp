/*
 * Ties two dispatcher commands to the FileWatcher held as invocation state: the id fs_watch
 * answers with is the one fs_unwatch takes back.
 */
#include "workspace/watch/watch_commands.h"

#include "workspace/watch/file_watcher.h"

namespace velmor::workspace {

void register_watch_commands(app::Dispatcher& d) {
  d.set_body("fs_watch", [](app::Invocation& inv) {
    auto watcher = inv.state<FileWatcher>();
    auto id = watcher->watch(inv.text("path"));
    if (!id.ok()) return app::Answer::fail(id.error());
    return app::Answer::json(*id);
  });
  d.set_body("fs_unwatch", [](app::Invocation& inv) {
    // What unwatch returns is not looked at.
    inv.state<FileWatcher>()->unwatch(inv.u64("id"));
    return app::Answer::json(nullptr);
  });
}

}  // namespace velmor::workspace
