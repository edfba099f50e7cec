/*
 * Routes window events and page commands to the quit controller and the window operations.
 * Commands find the window through the invocation's state; window_grow and splash_ready mark the
 * page as opened before they touch the window, so the mark does not depend on how that operation
 * ends.
 */
#include "app/main_window.h"

namespace velmor::app {

Result<std::shared_ptr<MainWindow>> current_webview_window(const Invocation& inv) {
  // Only the window "main"'s own page reaches the dispatcher, so its window is
  // the caller's whenever it exists.
  auto w = inv.state<MainWindow>();
  if (!w) return Result<std::shared_ptr<MainWindow>>::fail_text("the calling web view is not a web-view window");
  return w;
}

void on_window_event(WindowEvent event, const WindowHandle& window, QuitController* quit) {
  switch (event) {
    case WindowEvent::CloseRequested:
      // Without a controller the close request has no effect here.
      if (quit) quit->confirm_quit();
      break;
    case WindowEvent::FocusGained:
    case WindowEvent::Resized:
      focus_webview(window);
      break;
  }
}

void register_window_commands(Dispatcher& d) {
  d.set_body("window_grow", [](Invocation& inv) {
    auto w = current_webview_window(inv);
    if (!w) return Answer::fail(w.error());
    (*w)->frontend_opened.store(true, std::memory_order_relaxed);
    return Answer::json(grow_window((*w)->handle()));
  });
  d.set_body("splash_ready", [](Invocation& inv) {
    auto w = current_webview_window(inv);
    if (!w) return Answer::fail(w.error());
    (*w)->frontend_opened.store(true, std::memory_order_relaxed);
    (void)open_window((*w)->handle());
    return Answer::json(nullptr);
  });
  d.set_body("app_request_quit", [](Invocation& inv) {
    // Unlike the other two commands, a missing window or controller is no error: the page gets
    // null either way.
    if (auto w = inv.state<MainWindow>()) {
      if (auto q = w->quit()) q->confirm_quit();
    }
    return Answer::json(nullptr);
  });
}

}  // namespace velmor::app
