// The computer's name for the network features: the name rule and its default.
#pragma once

#include <optional>
#include <string>

#include "prefs/preferences.h"

namespace velmor::prefs {

// Control characters become spaces, white space is trimmed, at most 48 characters
// (Unicode scalar values) remain; an empty result is absent. Expects valid UTF-8.
std::optional<std::string> sanitize_display_name(const std::optional<std::string>& name);

// A host name through the name rule, else "Velmor" (also for no name or one that
// is not UTF-8).
std::string desktop_name_from_host(const char* host_name);

// The machine's host name through desktop_name_from_host; computed once per process.
const std::string& default_desktop_name();

StoredNetworkPreferences normalize_network_preferences(const std::optional<std::string>& desktop_name,
                                                       bool require_approval, bool keep_awake_while_paired);

}  // namespace velmor::prefs
