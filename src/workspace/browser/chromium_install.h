// Installing Playwright's Chromium through npx when no Chromium is found, with
// "browser://install" progress read from the installer's output.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmor::browser {

class BrowserManager;

// The Playwright release the installer runs: a fixed version, never whatever
// the registry serves that day.
inline constexpr std::string_view kPlaywrightVersion = "1.49.1";

// Reads the installer's lines: the current download's name, the last four
// lines that are not decoration, and a progress message for name and
// percentage lines.
class InstallProgress {
 public:
  // The message a line gives (already translated), or none.
  std::optional<std::string> line(std::string_view raw);
  const std::string& name() const { return name_; }
  const std::deque<std::string>& tail() const { return tail_; }
  // The failure detail: the tail joined by blanks, trimmed, trailing dots removed.
  std::string failure_detail() const;

 private:
  std::string name_;
  std::deque<std::string> tail_;
};

// PATH for child processes: the program's PATH re-joined (empty when unset).
std::string child_path_env();

// The installer's command line (program and arguments).
std::vector<std::string> installer_command();

// Runs the installer under the manager's install lock and returns the Chromium
// that discovery then finds, or the error text.
Result<std::filesystem::path> install_chromium(BrowserManager& manager, const std::optional<std::string>& configured);

}  // namespace velmor::browser
