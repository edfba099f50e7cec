// The X server as a user's keyboard and mouse over the program's window
// (XTest): keys typed as a keyboard sends them, chords, and clicks at a point
// of the page. Include it last: Xlib defines macros (Bool, None) that clash
// with names in other headers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace velmor::e2e {

class Desk {
 public:
  Desk() {
    using namespace std::chrono_literals;
    xid_ = on_main([] {
      gtk_window_present(g_host->window());
      return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(g_host->window())));
    });
    x_ = XOpenDisplay(nullptr);
    if (!x_) return;
    std::this_thread::sleep_for(300ms);
    XSetInputFocus(x_, xid_, RevertToParent, CurrentTime);
    XSync(x_, False);
  }
  ~Desk() {
    if (x_) XCloseDisplay(x_);
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  bool ok() const { return x_ != nullptr; }

  // Presses the keys of `names` in order and lets go of them the other way round.
  void chord(std::initializer_list<const char*> names) {
    std::vector<KeyCode> codes;
    for (const char* n : names) codes.push_back(XKeysymToKeycode(x_, XStringToKeysym(n)));
    for (KeyCode c : codes) XTestFakeKeyEvent(x_, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(x_, *it, False, CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  // Types ASCII text as keys, with Shift where the keyboard needs it: `gap`
  // after each key, and at least `after_return` after Enter.
  void type(const std::string& text, std::chrono::milliseconds gap = std::chrono::milliseconds(8),
            std::chrono::milliseconds after_return = std::chrono::milliseconds(0)) {
    static const std::map<char, const char*> names = {
        {' ', "space"},      {'\r', "Return"},     {'|', "bar"},         {'\'', "apostrophe"}, {'\\', "backslash"},
        {'$', "dollar"},     {'(', "parenleft"},   {')', "parenright"},  {'-', "minus"},       {'_', "underscore"},
        {'/', "slash"},      {'.', "period"},      {';', "semicolon"},   {'%', "percent"},     {'"', "quotedbl"},
        {'=', "equal"},      {'+', "plus"},        {'*', "asterisk"},    {'&', "ampersand"},   {'>', "greater"},
        {'<', "less"},       {':', "colon"},       {',', "comma"},       {'~', "asciitilde"},  {'!', "exclam"},
        {'#', "numbersign"}, {'[', "bracketleft"}, {']', "bracketright"}};
    const KeyCode shift = XKeysymToKeycode(x_, XK_Shift_L);
    for (char c : text) {
      auto named = names.find(c);
      KeySym sym = named != names.end() ? XStringToKeysym(named->second) : XStringToKeysym(std::string(1, c).c_str());
      KeyCode code = XKeysymToKeycode(x_, sym);
      const bool shifted = XkbKeycodeToKeysym(x_, code, 0, 0) != sym;
      if (shifted) XTestFakeKeyEvent(x_, shift, True, CurrentTime);
      XTestFakeKeyEvent(x_, code, True, CurrentTime);
      XTestFakeKeyEvent(x_, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(x_, shift, False, CurrentTime);
      XSync(x_, False);
      std::this_thread::sleep_for(c == '\r' ? std::max(gap, after_return) : gap);
    }
  }

  // Clicks button `button` (1 left, 2 middle, 3 right) at a point of the page, `times` times.
  void click(double page_x, double page_y, unsigned button = 1, int times = 1) {
    using namespace std::chrono_literals;
    auto [ox, oy] = on_main([] {
      int wx = 0, wy = 0, dx = 0, dy = 0;
      GtkWidget* view = GTK_WIDGET(g_host->view());
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_host->window())), &wx, &wy);
      gtk_widget_translate_coordinates(view, GTK_WIDGET(g_host->window()), 0, 0, &dx, &dy);
      return std::pair<int, int>{wx + dx, wy + dy};
    });
    XTestFakeMotionEvent(x_, -1, ox + static_cast<int>(page_x), oy + static_cast<int>(page_y), CurrentTime);
    XSync(x_, False);
    std::this_thread::sleep_for(60ms);
    for (int i = 0; i < times; ++i) {
      XTestFakeButtonEvent(x_, button, True, CurrentTime);
      XTestFakeButtonEvent(x_, button, False, CurrentTime);
      XSync(x_, False);
      std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(120ms);
  }
  // The same at a point the page answered ({x, y}).
  void click(const nlohmann::json& point, unsigned button = 1, int times = 1) {
    ASSERT_TRUE(point.is_object() && point.contains("x")) << "nothing to click: " << point;
    click(point["x"].get<double>(), point["y"].get<double>(), button, times);
  }

 private:
  Display* x_ = nullptr;
  Window xid_ = 0;
};

}  // namespace velmor::e2e
