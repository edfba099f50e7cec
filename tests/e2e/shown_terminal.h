// The terminal in front as the end-to-end tests read it through the page: its
// screen's text and its keyboard field. `page` runs a script in the page after
// a prelude that defines `until`, `pane()` (the shown terminal's pane) and
// `shownText()` (its screen's rows).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::e2e {

using PageScript = std::function<nlohmann::json(const std::string&)>;

// Waits up to `ms` for the shown terminal's screen to hold `text`.
inline bool terminal_shows(const PageScript& page, const std::string& text, int ms) {
  return page("return !!(await until(() => shownText().includes(" + nlohmann::json(text).dump() + "), " +
              std::to_string(ms) + "));") == true;
}

// Waits for the shown terminal's prompt and gives its keyboard field the
// focus; false when either does not happen.
inline bool focus_shown_terminal(const PageScript& page) {
  return page(R"(
    await until(() => pane() && /[$#] *$/m.test(shownText()));
    pane().querySelector(".xterm-helper-textarea").focus();
    return document.activeElement?.classList.contains("xterm-helper-textarea") ?? false;
  )") == true;
}

}  // namespace velmor::e2e
