// The command table against what is wired to it: the bodies setup registers,
// the bridge's phone handlers, and the page's command socket list the build
// writes from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "bridge/call_dispatch.h"
#include "fakes/fake_app.h"
#include "setup/setup.h"

namespace velmor {
namespace {

TEST(CommandWiring, SetupGivesEveryCommandOfTheTableItsBody) {
  auto app = std::make_shared<fakes::FakeApp>();
  app::Dispatcher d(app, std::make_shared<app::StateRegistry>(), nullptr);
  ASSERT_NO_THROW(app::register_all_commands(d));
  for (const auto& cmd : app::command_table())
    EXPECT_TRUE(d.has_body(cmd.name)) << cmd.name << " would answer that it is not available in this build";
}

// One handler per phone command, none for any other name: a handler missing
// would answer a permitted call "Available only on the computer.", a stray one
// would never be reached.
TEST(CommandWiring, TheBridgeHandlesExactlyThePhoneCommands) {
  std::multiset<std::string_view> expected;
  for (const auto& cmd : app::command_table())
    if (cmd.phone != app::PhoneAccess::None) expected.insert(cmd.name);
  for (const auto& extra : app::kBridgeOnlyCommands) expected.insert(extra.name);
  const auto names = bridge::bridge_handler_names();
  const std::multiset<std::string_view> handled(names.begin(), names.end());
  EXPECT_EQ(handled, expected);
  EXPECT_EQ(expected.size(), 20u);
  for (std::string_view name : handled) EXPECT_TRUE(bridge::is_mobile_allowed_command(name)) << name;
}

// The page decides by this list which commands to send on its socket, and the
// host refuses every other one there: the file the build wrote must be the
// table's socket column.
TEST(CommandWiring, ThePagesSocketListIsTheTablesSocketColumn) {
  const auto file = std::filesystem::path(VELMOR_BINARY_DIR) / "src/generated/web/socket_commands.js";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file << " was not written by the build";
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string marker = "export const SOCKET_COMMANDS = ";
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const auto end = text.find(';', at);
  ASSERT_NE(end, std::string::npos) << text;
  const auto listed = nlohmann::json::parse(text.substr(at + marker.size(), end - at - marker.size()));
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& cmd : app::command_table())
    if (cmd.socket) expected.push_back(std::string(cmd.name));
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace velmor
