// Window work on the event loop's thread: the operations the desktop host
// offers for the window "main", the dispatch with a reply time limit through
// which other threads reach them, and the opening, growth and rescue of the
// window built on top.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_handle.h"
#include "app/window_geometry.h"

namespace velmor::app {

enum class WindowEvent { CloseRequested, FocusGained, Resized };

// The framework's operations on one window. Sizes and positions are physical
// pixels except where a name says logical. Every call belongs on the event
// loop's thread; a reading that fails is nothing.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual std::optional<PhysPoint> client_position() = 0;
  virtual std::optional<PhysSize> client_size() = 0;
  virtual std::optional<PhysPoint> outer_position() = 0;
  virtual std::optional<PhysSize> outer_size() = 0;
  virtual std::optional<double> scale_factor() = 0;
  // The work area of the monitor the window is on; nothing without a monitor.
  virtual std::optional<PhysRect> monitor_work_area() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> has_system_frame() = 0;
  // Places the whole window (frame included) without raising or activating it.
  // False when the window has no native window yet.
  virtual bool set_window_pos(const WindowPos& outer) = 0;
  // Leaves the minimised state.
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void set_resizable(bool on) = 0;
  virtual void set_min_size_logical(double width, double height) = 0;
  virtual void set_system_frame(bool on) = 0;
  virtual void set_title(const std::string& title) = 0;
  // The window-state store: one saved aspect at a time; nothing saved, nothing done.
  virtual void restore_saved_position() = 0;
  virtual void restore_saved_fullscreen() = 0;
  // Moves the keyboard focus into the web view's content.
  virtual void focus_webview() = 0;
  // Close requests, focus gained and size changes of the window.
  virtual void set_event_handler(std::function<void(WindowEvent)> handler) = 0;
};

// The waits of the window work (fixed in the program; tests shorten them).
struct WindowTimings {
  std::chrono::milliseconds reply_limit{2500};
  std::chrono::milliseconds pause_after_show{160};
  std::chrono::milliseconds pause_in_opening{40};
  std::chrono::milliseconds animation{520};
  std::chrono::milliseconds frame_pause{16};
  std::chrono::milliseconds watchdog_wait{6000};
};

// A handle to a window that can be copied to any thread: the event loop to post
// to, the window's operations, and a stop token that cuts every wait short when
// the program exits.
struct WindowHandle {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WindowOps> ops;
  WindowTimings timings;
  std::stop_token stop;
};

namespace detail {

// A one-shot reply: filled once by the task, or closed when the task is dropped
// without running.
template <class T>
class ReplySlot {
 public:
  void put(T v) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      value_ = std::move(v);
      done_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The reply, or nothing when the deadline passed, the slot closed or a stop came.
  std::optional<T> wait(std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, stop, limit, [this] { return done_; });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::optional<T> value_;
};

// Closes its slot when destroyed without a reply (the task was dropped).
template <class T>
struct ReplySender {
  std::shared_ptr<ReplySlot<T>> slot;
  ~ReplySender() {
    if (slot) slot->close();
  }
};

void log_post_failed();
void log_no_reply(std::chrono::milliseconds limit);

}  // namespace detail

// Runs `task` on the event loop's thread and waits for its reply, at most the
// reply limit. Never call it on the event loop's thread. A task that was posted
// runs even after the caller stopped waiting; its late reply is dropped.
template <class T>
std::optional<T> run_on_main_thread_with_timeout(const WindowHandle& w, std::function<T(WindowOps&)> task) {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  auto sender = std::make_shared<detail::ReplySender<T>>();
  sender->slot = slot;
  auto ops = w.ops;
  bool posted = w.app && w.app->post_main([sender, ops, task = std::move(task)]() mutable {
    try {
      sender->slot->put(task(*ops));
    } catch (...) {
      // No reply: the waiter sees the closed slot.
    }
  });
  sender.reset();
  if (!posted) {
    detail::log_post_failed();
    return std::nullopt;
  }
  auto reply = slot->wait(w.timings.reply_limit, w.stop);
  if (!reply && !w.stop.stop_requested()) detail::log_no_reply(w.timings.reply_limit);
  return reply;
}

// Runs a task that only signals that it is done; true when it did in time.
bool run_on_main_thread_done(const WindowHandle& w, std::function<void(WindowOps&)> task);

// Sleeps, waking early when a stop is requested. False when stopped.
bool pause_for(std::chrono::milliseconds d, std::stop_token stop);

// Event loop's thread only.
std::optional<Rect> current_frame(WindowOps& ops);
std::optional<Rect> visible_area(WindowOps& ops);
void set_client_rect(WindowOps& ops, const Rect& rect);
// The growth plan (frame, target), with its log lines; nothing when the window
// does not grow.
std::optional<std::pair<Rect, Rect>> plan_window_growth(WindowOps& ops);

// Any thread: on the event loop's thread at once, from elsewhere posted.
void focus_webview(const WindowHandle& w);

// Not on the event loop's thread.
bool open_window(const WindowHandle& w);
bool grow_window(const WindowHandle& w);
void finish_window_growth(const WindowHandle& w);

// Writes the watchdog's wait as "6s" (whole seconds) or "250ms".
std::string duration_text(std::chrono::milliseconds d);

// The watchdog body: after its wait, rescues a window whose page never said it
// opened (system frame first when the window has none, then the growth).
void frontend_watchdog(const WindowHandle& w, const std::atomic<bool>& frontend_opened);

}  // namespace velmor::app
