// Keeps the window "main" on the program's own page: no navigation of the
// top-level document elsewhere, no new windows, no error page in its place, and
// files dropped from outside delivered to the page as drag-and-drop events with
// their paths instead of being opened by the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "app/app_handle.h"

namespace velmor::host {

// Where the program's own page lives.
inline constexpr const char* kPageOrigin = "velmor://localhost";
inline constexpr const char* kPageUrl = "velmor://localhost/index.html";

// The drag-and-drop events the page receives for files dragged onto the window:
// enter {paths, position}, over {position}, drop {paths, position}, leave null.
// Positions are physical pixels from the web view's top-left corner.
inline constexpr const char* kDragEnterEvent = "window://drag-enter";
inline constexpr const char* kDragOverEvent = "window://drag-over";
inline constexpr const char* kDragDropEvent = "window://drag-drop";
inline constexpr const char* kDragLeaveEvent = "window://drag-leave";

// A document of the program's own page ("velmor://localhost/...").
bool is_page_uri(std::string_view uri);
// What any frame of the window may load: the page, previews and blank frames.
// The top-level document is further held to the page alone.
bool frame_navigation_allowed(std::string_view uri);

// Connects the guards to the window's web view (main thread, after create_window);
// drag-and-drop events go to the page through `host`, which outlives the view.
void guard_page(WebKitWebView* view, app::AppHandle& host);

}  // namespace velmor::host
