#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/folders.h"
#include "e2e/harness.h"

using namespace velmor;
using nlohmann::json;

namespace {

// The window-state store keeps the position and the full-screen state of "main"
// only, and a save that cannot be written is an error, not a silent success.
TEST(WindowState, SaveWritesPositionAndFullScreenOrFails) {
  auto folder = app_data_folder();
  ASSERT_TRUE(folder.ok());
  const auto file = *folder / ".window-state.json";
  std::filesystem::remove_all(file);
  std::filesystem::create_directories(file);  // a folder where the file should go
  auto blocked = host::call_js(*e2e::g_host,
                               "return await window.__VELMOR__.invoke('plugin:window-state|save_window_state', "
                               "{label: 'main', flags: 63}).then(() => 'saved', e => ({refused: e}));");
  ASSERT_TRUE(blocked.ok) << blocked.error;
  EXPECT_TRUE(blocked.value.is_object() && blocked.value["refused"].is_string()) << blocked.value;

  std::filesystem::remove_all(file);
  auto saved = host::call_js(*e2e::g_host,
                             "return await window.__VELMOR__.invoke('plugin:window-state|save_window_state', "
                             "{label: 'main', flags: 63});");
  ASSERT_TRUE(saved.ok) << saved.error;
  std::ifstream in(file);
  json state = json::parse(in, nullptr, false);
  ASSERT_TRUE(state.is_object()) << "no window-state file";
  ASSERT_TRUE(state.contains("main"));
  std::vector<std::string> keys;
  for (auto& [k, v] : state["main"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fullscreen", "x", "y"}));
  EXPECT_FALSE(state["main"]["fullscreen"].get<bool>());
  std::filesystem::remove(file);
}

}  // namespace
