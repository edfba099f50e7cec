// Menu item shortcuts as the page writes them ("CmdOrCtrl+Shift+K", "Alt+F4",
// "Ctrl++", "KeyA", "Digit1"), read into a GDK key and modifiers.
#pragma once

#include <gdk/gdk.h>

#include <string>

#include "common/result.h"

namespace velmor::host::menu {

struct Accel {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// Fails with "invalid accelerator `<text>`" for an unknown modifier or key.
Result<Accel> parse_accelerator(const std::string& text);

}  // namespace velmor::host::menu
