// The window "main" as the core sees it: a managed state the desktop host
// registers before setup, holding the window's operations, the quit dialog and
// the exit request; and the window-event handler and the window commands.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/invocation.h"
#include "app/quit.h"
#include "app/window_ops.h"

namespace velmor::app {

class MainWindow {
 public:
  static constexpr const char* kStateType = "MainWindow";

  MainWindow(std::weak_ptr<AppHandle> app, std::shared_ptr<WindowOps> ops, std::shared_ptr<QuitDialog> dialog,
             std::function<void(int code)> request_exit, WindowTimings timings = {})
      : app_(std::move(app)),
        ops_(std::move(ops)),
        dialog_(std::move(dialog)),
        request_exit_(std::move(request_exit)),
        timings_(timings) {}

  // A handle whose waits end when the program exits (stop_window_work), so a
  // growth in flight never holds up the exit on an event loop that has stopped.
  WindowHandle handle() const { return WindowHandle{app_.lock(), ops_, timings_, work_stop_.get_token()}; }
  void stop_window_work() { work_stop_.request_stop(); }
  const std::shared_ptr<WindowOps>& ops() const { return ops_; }
  const std::shared_ptr<QuitDialog>& dialog() const { return dialog_; }
  // Asks the event loop to end with `code` (any thread); the exit sequence runs first.
  void request_exit(int code) const {
    if (request_exit_) request_exit_(code);
  }

  // Set by the first window command, never cleared; read by the watchdog.
  std::atomic<bool> frontend_opened{false};

  void set_quit(std::shared_ptr<QuitController> q) {
    std::lock_guard lk(mu_);
    quit_ = std::move(q);
  }
  std::shared_ptr<QuitController> quit() const {
    std::lock_guard lk(mu_);
    return quit_;
  }

 private:
  std::weak_ptr<AppHandle> app_;
  std::shared_ptr<WindowOps> ops_;
  std::shared_ptr<QuitDialog> dialog_;
  std::function<void(int)> request_exit_;
  WindowTimings timings_;
  std::stop_source work_stop_;
  mutable std::mutex mu_;
  std::shared_ptr<QuitController> quit_;
};

// The window "main" of the calling web view, or the lookup's error text.
Result<std::shared_ptr<MainWindow>> current_webview_window(const Invocation& inv);

// The handler of the main window's events, on the event loop's thread: a close
// request becomes the quit question (the close itself is always prevented by
// the host); focus gained and resizes move the focus into the web view.
void on_window_event(WindowEvent event, const WindowHandle& window, QuitController* quit);

// window_grow, splash_ready and app_request_quit.
void register_window_commands(Dispatcher& d);

}  // namespace velmor::app
