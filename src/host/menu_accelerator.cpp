/*
 * Turns a shortcut written as text into a GDK key value and a modifier mask. The text is split at
 * its plus signs: the last part is the key, and the parts before it are modifiers, in any order
 * and any ASCII case. The key is tried as a known name, a single character, a function key and
 * then a "KeyA" or "Digit1" code. A key value of zero means that none of these matched.
 */
#include "host/menu_accelerator.h"

#include <algorithm>
#include <map>
#include <vector>

namespace velmor::host::menu {

namespace {

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through intact.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_toupper(c));
  return s;
}

}  // namespace

Result<Accel> parse_accelerator(const std::string& text) {
  Accel a;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // "Ctrl++" gives "Ctrl" from the first plus, then finds a plus at 5, where the search starts
    // and the text ends, and takes it as the key. "Ctrl+" leaves an empty last part, which matches
    // no key and fails below.
    size_t plus = text.find('+', start);
    // A trailing "+" is the plus key itself.
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back("+");
      break;
    }
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  auto fail = [&] { return Result<Accel>::fail_text("invalid accelerator `" + text + "`"); };
  if (parts.empty()) return fail();
  // The last part is never read as a modifier, so "Ctrl" alone is looked up as a key and fails. An
  // empty part in the middle, as in "Ctrl++K", fails as an unknown modifier.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = upper(parts[i]);
    // The combined spellings mean Control here, while a plain "Cmd" or "Command" means Super.
    if (m == "CMDORCTRL" || m == "CMDORCONTROL" || m == "COMMANDORCONTROL" || m == "COMMANDORCTRL" || m == "CTRL" ||
        m == "CONTROL")
      a.mods = GdkModifierType(a.mods | GDK_CONTROL_MASK);
    else if (m == "SHIFT")
      a.mods = GdkModifierType(a.mods | GDK_SHIFT_MASK);
    else if (m == "ALT" || m == "OPTION")
      a.mods = GdkModifierType(a.mods | GDK_MOD1_MASK);
    else if (m == "SUPER" || m == "CMD" || m == "COMMAND" || m == "META")
      a.mods = GdkModifierType(a.mods | GDK_SUPER_MASK);
    else
      return fail();
  }
  const std::string key = parts.back();
  const std::string k = upper(key);
  static const std::map<std::string, const char*> named = {{"SPACE", "space"},
                                                           {"ENTER", "Return"},
                                                           {"RETURN", "Return"},
                                                           {"TAB", "Tab"},
                                                           {"ESC", "Escape"},
                                                           {"ESCAPE", "Escape"},
                                                           {"BACKSPACE", "BackSpace"},
                                                           {"DELETE", "Delete"},
                                                           {"INSERT", "Insert"},
                                                           {"HOME", "Home"},
                                                           {"END", "End"},
                                                           {"PAGEUP", "Page_Up"},
                                                           {"PAGEDOWN", "Page_Down"},
                                                           {"UP", "Up"},
                                                           {"DOWN", "Down"},
                                                           {"LEFT", "Left"},
                                                           {"RIGHT", "Right"},
                                                           {"ARROWUP", "Up"},
                                                           {"ARROWDOWN", "Down"},
                                                           {"ARROWLEFT", "Left"},
                                                           {"ARROWRIGHT", "Right"},
                                                           {"PLUS", "plus"},
                                                           {"+", "plus"},
                                                           {"MINUS", "minus"},
                                                           {"EQUAL", "equal"},
                                                           {"COMMA", "comma"},
                                                           {"PERIOD", "period"},
                                                           {"SLASH", "slash"}};
  if (auto it = named.find(k); it != named.end()) {
    a.key = gdk_keyval_from_name(it->second);
  } else if (g_utf8_strlen(key.c_str(), -1) == 1) {
    a.key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key.c_str())));
  } else if (k.size() >= 2 && k[0] == 'F' &&
             std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(k.substr(1));
    // Going through the number drops leading zeros, so "F04" becomes "F4". "F0" and "F25" leave
    // the key at zero and are refused below.
    if (n >= 1 && n <= 24) a.key = gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
  } else if (k.size() == 4 && k.rfind("KEY", 0) == 0) {  // KeyA
    a.key = gdk_unicode_to_keyval(g_ascii_tolower(k[3]));
  } else if (k.size() == 6 && k.rfind("DIGIT", 0) == 0) {  // Digit1
    a.key = gdk_unicode_to_keyval(static_cast<guchar>(k[5]));
  }
  // gdk_keyval_from_name answers GDK_KEY_VoidSymbol for a name it does not know, so both values
  // mean that there is no key.
  if (a.key == 0 || a.key == GDK_KEY_VoidSymbol) return fail();
  return a;
}

}  // namespace velmor::host::menu
