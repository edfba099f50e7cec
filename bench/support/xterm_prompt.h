// Start-up of `xterm -e bash` on the current display, to its prompt drawn: the
// window is found by its instance name and read back from the X server until
// its first text row holds more than the cursor.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace velmor::bench {

namespace xterm_detail {

// A window that goes away between two requests is an error the poll expects.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

inline Window find_by_instance(Display* d, Window w, const std::string& name) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const bool match = hint.res_name && name == hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match) return w;
  }
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_by_instance(d, kids[i], name);
  if (kids) XFree(kids);
  return found;
}

// The rightmost column of the window's top `rows` pixel rows that differs from
// its top-left pixel (the background of the inner border); -1 for none.
inline int rightmost_ink(Display* d, Window w, int rows) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return -1;
  const int h = std::min(rows, a.height);
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return -1;
  const unsigned long bg = XGetPixel(img, 0, 0);
  int right = -1;
  for (int y = 0; y < h; ++y)
    for (int x = a.width - 1; x > right; --x)
      if (XGetPixel(img, x, y) != bg) {
        right = x;
        break;
      }
  XDestroyImage(img);
  return right;
}

}  // namespace xterm_detail

// Seconds from the start of `xterm -e bash` to a prompt of at least
// `min_ink_px` pixels' width drawn in its first row; -1 when none came within
// `timeout_s`.
inline double xterm_prompt_seconds(const std::string& instance, int min_ink_px = 40, double timeout_s = 20) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  auto* old = XSetErrorHandler(xterm_detail::ignore_x_error);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execlp("xterm", "xterm", "-name", instance.c_str(), "-geometry", "80x24", "-e", "bash",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  double secs = -1;
  Window w = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pid < 0 || elapsed > timeout_s) break;
    if (!w) w = xterm_detail::find_by_instance(d, DefaultRootWindow(d), instance);
    // The first text row: the inner border and one line of the default font.
    if (w && xterm_detail::rightmost_ink(d, w, 24) >= min_ink_px) {
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return secs;
}

}  // namespace velmor::bench
