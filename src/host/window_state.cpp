/*
 * Stores the window's position and full-screen state as JSON and reads them back. Reading is
 * lenient: a field of the wrong type counts as not saved, and a file without a "main" object gives
 * nothing.
 */
#include "host/window_state.h"

#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/folders.h"

namespace velmor::host {

std::filesystem::path window_state_file() {
  auto dir = app_data_folder();
  return (dir ? *dir : temp_folder()) / kWindowStateFileName;
}

std::optional<SavedWindowState> read_window_state() {
  std::string text;
  if (!read_file(window_state_file(), text, 1 << 20)) return std::nullopt;
  // Parsing without exceptions: invalid text gives a discarded value, which the object check below
  // refuses.
  auto state = nlohmann::json::parse(text, nullptr, false);
  if (!state.is_object() || !state.contains("main") || !state["main"].is_object()) return std::nullopt;
  const auto& m = state["main"];
  SavedWindowState saved;
  // Both coordinates or none: with only x present, the position stays empty and fullscreen is
  // still read.
  auto x = m.find("x"), y = m.find("y");
  if (x != m.end() && y != m.end() && x->is_number_integer() && y->is_number_integer()) {
    auto vx = x->get<int64_t>(), vy = y->get<int64_t>();
    if (vx >= INT32_MIN && vx <= INT32_MAX && vy >= INT32_MIN && vy <= INT32_MAX)
      saved.position = std::make_pair(static_cast<int>(vx), static_cast<int>(vy));
  }
  auto f = m.find("fullscreen");
  saved.fullscreen = f != m.end() && f->is_boolean() && f->get<bool>();
  return saved;
}

std::string write_window_state(int x, int y, bool fullscreen) {
  // Built anew, so other keys in the old file are not carried over.
  nlohmann::json state = {{"main", {{"x", x}, {"y", y}, {"fullscreen", fullscreen}}}};
  const auto file = window_state_file();
  if (auto err = ensure_private_dir(file.parent_path()); !err.empty()) return err;
  return write_file_atomic(file, state.dump(2));
}

}  // namespace velmor::host
