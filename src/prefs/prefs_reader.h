// Lenient reading of the preferences document, from the file's text or from a
// value the page sent: a missing member takes its default, an unknown key is
// skipped, a value of the wrong type fails the whole read with the JSON reader's
// message ("invalid type: string \"x\", expected a boolean").
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "prefs/prefs_json.h"
#include "prefs/preferences.h"

namespace velmor::prefs {

// A document given as an argument (the page's, a phone's) is bounded: no text
// (member, list entry or key) longer than kMaxPrefsText bytes, no list or map
// with more than kMaxPrefsItems entries; beyond them the read fails and names
// the member. The file is read without them, so an older file is never lost.
inline constexpr size_t kMaxPrefsText = 4096;
inline constexpr size_t kMaxPrefsItems = 256;

Result<Preferences> preferences_from_text(std::string_view text);
Result<Preferences> preferences_from_value(const nlohmann::json& value);
Result<Preferences> preferences_from_tree(const JsonNode& node);

// The notch section alone, by the same rules and bounds.
Result<NotchPreferences> deserialize_notch_preferences(const nlohmann::json& value);

// "open", "collapsed", "hidden", or an object with exactly one of them as its
// only key and null as its value.
Result<NotchVisibility> deserialize_notch_visibility(const nlohmann::json& value);

}  // namespace velmor::prefs
