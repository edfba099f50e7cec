// The preferences and agent profile commands and their record readers.
#pragma once

#include "app/dispatcher.h"

namespace velmor::prefs {

// Bodies of get_preferences, set_preferences, agent_profiles,
// agent_profile_create and agent_profile_select; readers of the records
// "Preferences" and "NotchPreferences".
void register_commands(app::Dispatcher& d);

}  // namespace velmor::prefs
