/*
 * Checks two window services that the page reaches through plugin commands: saving the window
 * state to disk and reading the window's geometry. The first test calls the save from the page and
 * inspects the file it leaves in the app data folder, clearing that path before and after. The
 * second compares the page's readings with values taken on the main thread from the window
 * operations and from GDK.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/folders.h"
#include "e2e/harness.h"
#include "host/gtk_window_ops.h"

using namespace velmor;
using nlohmann::json;

namespace {

// The window-state store keeps the position and the full-screen state of "main"
// only, and a save that cannot be written is an error, not a silent success.
TEST(WindowState, SaveWritesPositionAndFullScreenOrFails) {
  auto folder = app_data_folder();
  ASSERT_TRUE(folder.ok());
  const auto file = *folder / ".window-state.json";
  // Clears whatever an earlier run left, file or folder, so that the blocking folder can be
  // created.
  std::filesystem::remove_all(file);
  std::filesystem::create_directories(file);  // a folder where the file should go
  // Both outcomes are turned into ordinary values, 'saved' or {refused: e}, so the script itself
  // succeeds and the check below can tell a refusal from a false success.
  auto blocked = host::call_js(*e2e::g_host,
                               "return await window.__VELMOR__.invoke('plugin:window-state|save_window_state', "
                               "{label: 'main', flags: 63}).then(() => 'saved', e => ({refused: e}));");
  ASSERT_TRUE(blocked.ok) << blocked.error;
  EXPECT_TRUE(blocked.value.is_object() && blocked.value["refused"].is_string()) << blocked.value;

  // The folder has to go first, or the second save would be blocked in the same way.
  std::filesystem::remove_all(file);
  auto saved = host::call_js(*e2e::g_host,
                             "return await window.__VELMOR__.invoke('plugin:window-state|save_window_state', "
                             "{label: 'main', flags: 63});");
  ASSERT_TRUE(saved.ok) << saved.error;
  std::ifstream in(file);
  // With exceptions switched off, a missing or broken file gives a discarded value, which is not
  // an object, so the assertion below reports it.
  json state = json::parse(in, nullptr, false);
  ASSERT_TRUE(state.is_object()) << "no window-state file";
  ASSERT_TRUE(state.contains("main"));
  std::vector<std::string> keys;
  for (auto& [k, v] : state["main"].items()) keys.push_back(k);
  // The JSON object iterates its keys in sorted order, so comparing with a sorted list is exact:
  // an extra key such as a width would fail the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"fullscreen", "x", "y"}));
  EXPECT_FALSE(state["main"]["fullscreen"].get<bool>());
  std::filesystem::remove(file);
}

}  // namespace

namespace {

// The framework's window readings are the window operations' own, in physical
// pixels: the outer size is the whole window, frame included.
TEST(WindowReadings, FrameworkAnswersComeFromTheWindowOperations) {
  auto r = host::call_js(*e2e::g_host, R"(
    const V = window.__VELMOR__;
    const out = {};
    for (const op of ["inner_size", "outer_size", "inner_position", "outer_position", "scale_factor", "is_decorated"])
      out[op] = await V.invoke("plugin:window|" + op);
    return out;
  )");
  ASSERT_TRUE(r.ok) << r.error;
  // GTK and GDK calls belong on the main thread, while the test body runs on another; on_main
  // carries the finished JSON back.
  auto expected = e2e::on_main([] {
    auto& ops = *e2e::g_host->window_ops();
    auto inner = ops.client_size();
    auto outer = ops.outer_size();
    auto ip = ops.client_position();
    auto op = ops.outer_position();
    GdkRectangle frame;
    // GDK gives the frame in logical pixels, so it is multiplied by the scale factor below: a
    // frame 440 wide at scale 2 is expected as 880.
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(e2e::g_host->window())), &frame);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(e2e::g_host->window()));
    return json{{"inner_size", {{"height", inner->height}, {"width", inner->width}}},
                {"outer_size", {{"height", frame.height * s}, {"width", frame.width * s}}},
                {"outer_size_ops", {{"height", outer->height}, {"width", outer->width}}},
                {"inner_position", {{"x", ip->x}, {"y", ip->y}}},
                {"outer_position", {{"x", op->x}, {"y", op->y}}},
                {"scale_factor", static_cast<double>(s)},
                {"is_decorated", static_cast<bool>(gtk_window_get_decorated(e2e::g_host->window()))}};
  });
  EXPECT_EQ(r.value["outer_size"], expected["outer_size"]);
  // The outer size is checked against GDK as well as the window operations, so an error shared by
  // the operations and the page's answer would still show.
  EXPECT_EQ(expected["outer_size"], expected["outer_size_ops"]);
  for (const char* key : {"inner_size", "inner_position", "outer_position", "scale_factor", "is_decorated"})
    EXPECT_EQ(r.value[key], expected[key]) << key;
}

}  // namespace
