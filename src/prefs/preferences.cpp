/*
 * Builds the default document and names enum values as text; the default network section takes the
 * same path as one that was read, which gives it a desktop name.
 */
#include "prefs/preferences.h"

#include "prefs/desktop_name.h"

namespace velmor::prefs {

StoredNetworkPreferences default_network_preferences() {
  return normalize_network_preferences(std::nullopt, false, false);
}

Preferences default_preferences() {
  Preferences p;
  p.network = default_network_preferences();
  return p;
}

const char* visibility_text(NotchVisibility v) {
  switch (v) {
    case NotchVisibility::Open:
      return "open";
    case NotchVisibility::Collapsed:
      return "collapsed";
    case NotchVisibility::Hidden:
      return "hidden";
  }
  // Reached only by a value that is none of the enumerators.
  return "open";
}

const char* reset_time_format_text(ResetTimeFormat f) {
  return f == ResetTimeFormat::Remaining ? "remaining" : "automatic";
}

}  // namespace velmor::prefs
