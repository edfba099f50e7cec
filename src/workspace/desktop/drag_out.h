// The page's request to drag files out of the window: the paths are checked
// here, the drag itself is the host's, on the main thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"

namespace velmor::workspace {

// Keeps, in order, the entries that are not empty, hold no control character,
// are absolute and name something that exists (links followed).
std::vector<std::string> drag_out_paths(const std::vector<std::string>& paths);

// Checks the paths, asks the main thread to start the drag and waits for its
// answer at most `wait`. Errors are NativeErrors.
Status fs_drag_out(const std::shared_ptr<app::AppHandle>& app, const std::vector<std::string>& paths,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

}  // namespace velmor::workspace
