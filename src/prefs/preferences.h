// The preferences document: every section with its defaults.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::prefs {

struct TerminalPreferences {
  std::optional<std::string> shell;
  std::vector<std::string> args;
  std::optional<std::string> lang;
  std::vector<std::string> pathPrefix;
  bool operator==(const TerminalPreferences&) const = default;
};

struct DevBrowserPreferences {
  std::optional<std::string> chromiumPath;
  bool operator==(const DevBrowserPreferences&) const = default;
};

struct WindowPreferences {
  std::string backdrop = "auto";
  bool operator==(const WindowPreferences&) const = default;
};

struct StoredNetworkPreferences {
  std::string desktopName;  // never empty once read or defaulted
  bool requireApproval = false;
  bool keepAwakeWhilePaired = false;
  bool operator==(const StoredNetworkPreferences&) const = default;
};

enum class NotchVisibility { Open, Collapsed, Hidden };
enum class ResetTimeFormat { Automatic, Remaining };

struct ProfilePreference {
  bool enabled = true;
  std::optional<std::string> alias;
  bool muted = false;
  bool operator==(const ProfilePreference&) const = default;
};

struct AlertPreference {
  bool threshold = false;
  bool limitReached = false;
  bool reset = false;
  bool operator==(const AlertPreference&) const = default;
};

struct NotchPreferences {
  NotchVisibility visibility = NotchVisibility::Open;
  // Keys ordered by their bytes (std::string compares as unsigned char).
  std::map<std::string, ProfilePreference> profiles;
  std::vector<std::string> order;
  bool hideDefaultWhenDuplicate = true;
  double watchLimit = 0.5;
  double criticalLimit = 0.7;
  AlertPreference alerts;
  ResetTimeFormat resetTimeFormat = ResetTimeFormat::Automatic;
  bool operator==(const NotchPreferences&) const = default;
};

struct ActiveProfiles {
  std::string claude;  // "" = nothing selected
  std::string codex;
  bool operator==(const ActiveProfiles&) const = default;
};

struct AgentPreferences {
  ActiveProfiles activeProfile;
  bool operator==(const AgentPreferences&) const = default;
};

struct Preferences {
  std::string appearance = "system";
  TerminalPreferences terminal;
  std::vector<std::string> projectRoots{"~/Projects"};
  DevBrowserPreferences devBrowser;
  WindowPreferences window;
  StoredNetworkPreferences network;
  NotchPreferences notch;
  AgentPreferences agents;
  bool operator==(const Preferences&) const = default;
};

// Every member at its default; the desktop name is default_desktop_name().
Preferences default_preferences();
StoredNetworkPreferences default_network_preferences();

// A plain value: a copy is a deep copy.
inline Preferences clone_preferences(const Preferences& p) { return p; }

// "solid" only for exactly "solid"; every other text counts as "auto".
inline const char* backdrop_kind(const std::string& backdrop) { return backdrop == "solid" ? "solid" : "auto"; }

const char* visibility_text(NotchVisibility v);
const char* reset_time_format_text(ResetTimeFormat f);

}  // namespace velmor::prefs
