// Creating a named agent profile folder and selecting an agent's profile. Both
// are shared by the page's commands and the mobile bridge.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "prefs/prefs_state.h"

namespace velmor::prefs {

inline constexpr const char* kProfilesEvent = "agents://profiles";

// Creates "<home>/.<agent>-<name>" (that one folder, empty) and answers the new
// id "<agent>-<name>". Emits "agents://profiles" on success (when `app` is set).
Result<std::string> create_agent_profile(app::AppHandle* app, std::string_view agent, std::string_view name);

// Stores `id` as the agent's selected profile ("" clears the selection) once its
// folder is in use, saves the file and emits "agents://profiles".
Status select_agent_profile(app::AppHandle* app, PrefsState& prefs, std::string_view agent, std::string_view id);

}  // namespace velmor::prefs
