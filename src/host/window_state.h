// The window-state store: the position and the full-screen state of the window
// "main", kept in ".window-state.json" in the data folder between runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velmor::host {

inline constexpr const char* kWindowStateFileName = ".window-state.json";

struct SavedWindowState {
  std::optional<std::pair<int, int>> position;  // logical pixels
  bool fullscreen = false;
};

std::filesystem::path window_state_file();
// The saved state; nothing when there is none or the file cannot be read.
std::optional<SavedWindowState> read_window_state();
// Writes the state (0600 in a 0700 folder, whole-file replace). Empty on
// success, otherwise the error text.
std::string write_window_state(int x, int y, bool fullscreen);

}  // namespace velmor::host
