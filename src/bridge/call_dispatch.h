// The phone's calls: which commands a phone may make (the command table's phone
// column and the bridge's own two calls) and the dispatcher that runs them
// against the same operations as the desktop's commands, acting as the
// connection's remote subscriber.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "bridge/bridge_connection.h"
#include "common/result.h"

namespace velmor::terminal {
class TerminalManager;
}
namespace velmor::prefs {
class PrefsState;
}
namespace velmor::usage {
class UsageCache;
}

namespace velmor::bridge {

// Most channels one connection may have bound to terminals.
inline constexpr size_t kMaxChannelBindings = 128;

// What the calls reach; setup has registered all of it before the bridge starts.
struct BridgeServices {
  std::shared_ptr<app::AppHandle> app;
  std::shared_ptr<terminal::TerminalManager> terminals;
  std::shared_ptr<prefs::PrefsState> prefs;
  std::shared_ptr<usage::UsageCache> usage;
  // The user's profile folder (for "~" in the project roots).
  std::function<Result<std::filesystem::path>()> profile_folder;
};

// A call's JSON value (objects with their members in ascending key order) or
// its translated error text.
using BridgeCallResult = Result<nlohmann::json>;

// True for exactly the 20 commands a phone may call (byte for byte).
bool is_mobile_allowed_command(std::string_view name);
// The eight terminal calls that run one at a time, in arrival order.
bool is_ordered_command(std::string_view name);
// The names the dispatcher has a handler for: exactly the phone's commands.
std::vector<std::string_view> bridge_handler_names();

BridgeCallResult dispatch_bridge_call(const BridgeServices& services, const std::shared_ptr<BridgeConnection>& conn,
                                      const std::string& name, nlohmann::json args);

using CallDispatcher =
    std::function<BridgeCallResult(const std::shared_ptr<BridgeConnection>&, const std::string&, nlohmann::json)>;
CallDispatcher make_bridge_dispatcher(std::shared_ptr<const BridgeServices> services);

// A desktop writer's record with every object's members in ascending key order.
nlohmann::json sorted_json(const nlohmann::ordered_json& value);

}  // namespace velmor::bridge
