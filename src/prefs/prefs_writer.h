// The two written forms of the preferences document: the pretty text of the
// file and the compact JSON for the page. Every member is written, in order;
// absent optional texts as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "prefs/preferences.h"

namespace velmor::prefs {

nlohmann::ordered_json preferences_json(const Preferences& p);
nlohmann::ordered_json notch_prefs_json(const NotchPreferences& n);

// Two-space indent, LF line breaks, no line break after the closing brace.
std::string preferences_file_text(const Preferences& p);
// No white space at all.
std::string serialize_preferences(const Preferences& p);
std::string serialize_notch_prefs(const NotchPreferences& n);

// The document as a command answer.
nlohmann::json preferences_answer(const Preferences& p);

}  // namespace velmor::prefs
