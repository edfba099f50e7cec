// The notch's commands: its visibility and preferences, a usage refresh,
// focusing a session's terminal, opening the notch settings, and the whole
// notch picture in one answer (notch_state).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "notch/state/notch_state.h"
#include "prefs/prefs_state.h"

namespace velmor::notch {

inline constexpr const char* kPrefsEvent = "notch://prefs";
inline constexpr const char* kFocusSessionEvent = "notch://focus-session";
inline constexpr const char* kOpenSettingsEvent = "notch://open-settings";

// Emits "notch://prefs" with the notch preferences as they are now.
void emit_notch_prefs(const NotchState& notch);

// The command bodies without the dispatcher (the answer value, or the error text).
Result<std::string> set_notch_visibility(prefs::PrefsState& prefs, const NotchState& notch,
                                         prefs::NotchVisibility visibility);
Result<prefs::NotchPreferences> set_notch_prefs(prefs::PrefsState& prefs, NotchState& notch,
                                                const prefs::NotchPreferences& next);
bool focus_notch_session(const NotchState& notch, const std::string& session_id);

// The notch_state answer: "prefs", "profiles", "sessions", "activity", "allProfiles".
nlohmann::ordered_json notch_state_answer(const NotchState& notch);

void register_commands(app::Dispatcher& d);

}  // namespace velmor::notch
