/*
 * Turns a JSON tree into typed preferences and stops at the first value that does not fit, with a
 * text saying what was found and what was expected. Record sections are tables of keys and small
 * read functions that read_record walks, and they nest by calling one another's readers. The
 * readers return an Err that is empty on success. Documents given as JSON values pass check_bounds
 * first; those given as text do not. Callers outside get a result only after the whole tree was
 * read, so a half-filled record never reaches them.
 */
#include "prefs/prefs_reader.h"

#include <array>
#include <optional>
#include <string>

#include "prefs/desktop_name.h"

namespace velmor::prefs {

namespace {

using Err = std::optional<std::string>;

// Null is a type error here; members that may be null use read_opt_text.
Err read_text(const JsonNode& n, std::string& out) {
  if (!n.is_string()) return invalid_type(n, "a string");
  out = n.scalar.get<std::string>();
  return std::nullopt;
}

// Null and a missing key both end as "no value", but an empty string is kept as a value of its
// own.
Err read_opt_text(const JsonNode& n, std::optional<std::string>& out) {
  if (n.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!n.is_string()) return invalid_type(n, "a string");
  out = n.scalar.get<std::string>();
  return std::nullopt;
}

Err read_bool(const JsonNode& n, bool& out) {
  if (!n.is_bool()) return invalid_type(n, "a boolean");
  out = n.scalar.get<bool>();
  return std::nullopt;
}

// The conversion accepts whole numbers as well: 1 is read as 1.0.
Err read_number(const JsonNode& n, double& out) {
  if (!n.is_number()) return invalid_type(n, "f64");
  out = n.scalar.get<double>();
  return std::nullopt;
}

Err read_texts(const JsonNode& n, std::vector<std::string>& out) {
  if (!n.is_array()) return invalid_type(n, "a sequence");
  // Collected aside so that `out` is untouched when an element is wrong. The list replaces the old
  // one instead of adding to it: an empty "projectRoots" leaves no roots, not the default one.
  std::vector<std::string> v;
  v.reserve(n.items.size());
  for (const auto& e : n.items) {
    if (!e.is_string()) return invalid_type(e, "a string");
    v.push_back(e.scalar.get<std::string>());
  }
  out = std::move(v);
  return std::nullopt;
}

// The reader's list of accepted variants: "`a` or `b`", "one of `a`, `b`, `c`".
template <size_t N>
std::string unknown_variant(const std::string& given, const std::array<const char*, N>& names) {
  std::string s = "unknown variant `" + given + "`, expected ";
  if constexpr (N == 2) {
    s += std::string("`") + names[0] + "` or `" + names[1] + "`";
  } else {
    s += "one of ";
    for (size_t i = 0; i < N; ++i) s += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  return s;
}

// Accepts a variant as plain text, "hidden", or as a map with that one key and a null value,
// {"hidden": null}. The name is matched before the map's content is looked at, so an unknown name
// is reported ahead of a wrong content.
template <class E, size_t N>
Err read_enum(const JsonNode& n, const std::array<const char*, N>& names, E& out) {
  auto match = [&](const std::string& s) -> Err {
    for (size_t i = 0; i < N; ++i)
      if (s == names[i]) {
        // The position in `names` becomes the enum value, so "collapsed" at index 1 gives
        // NotchVisibility::Collapsed.
        out = static_cast<E>(i);
        return std::nullopt;
      }
    return unknown_variant(s, names);
  };
  if (n.is_string()) return match(n.scalar.get<std::string>());
  if (n.is_object()) {
    if (n.members.size() != 1) return std::string("invalid value: map, expected map with a single key");
    if (auto e = match(n.members[0].first)) return e;
    const JsonNode& content = n.members[0].second;
    if (!content.is_null()) return invalid_type(content, "unit");
    return std::nullopt;
  }
  return invalid_type(n, "string or map");
}

// Both lists must keep the order of their enum's declaration in preferences.h. A name inserted or
// moved on one side only would make read_enum return a different variant without any error.
constexpr std::array<const char*, 3> kVisibilityNames{"open", "collapsed", "hidden"};
constexpr std::array<const char*, 2> kResetFormatNames{"automatic", "remaining"};

// One member of a record: its JSON key and the function that stores it. The lambdas in the tables
// capture nothing, which lets them convert to this plain function pointer and the tables be
// constexpr.
template <class T>
struct Field {
  const char* key;
  Err (*read)(const JsonNode&, T&);
};

// A record in object form (members by key, any order) or array form (members
// by position). `out` starts at the record's defaults.
template <class T, size_t N>
Err read_record(const JsonNode& n, const char* struct_name, const std::array<Field<T>, N>& fields, T& out) {
  if (n.is_object()) {
    // One flag per table entry. The tree keeps repeated keys, so this is where a second "shell" is
    // noticed; repeated keys that name no member are skipped before the flags are consulted.
    std::array<bool, N> seen{};
    for (const auto& [key, value] : n.members) {
      size_t i = 0;
      while (i < N && key != fields[i].key) ++i;
      if (i == N) continue;  // a key that names no member is skipped
      if (seen[i]) return "duplicate field `" + key + "`";
      seen[i] = true;
      if (auto e = fields[i].read(value, out)) return e;
    }
    // Members that were not mentioned keep what `out` held on entry, which is why the section
    // readers reset it first.
    return std::nullopt;
  }
  if (n.is_array()) {
    // The order of the table is the order of the array form, so moving an entry changes what
    // existing arrays mean. For the terminal section, ["/bin/sh", ["-l"]] sets shell and args and
    // leaves lang and pathPrefix at their defaults.
    for (size_t i = 0; i < N && i < n.items.size(); ++i)
      if (auto e = fields[i].read(n.items[i], out)) return e;
    // Tested after the elements are read, so a wrong type among the first N is reported before the
    // excess length.
    if (n.items.size() > N)
      return "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array";
    return std::nullopt;
  }
  return invalid_type(n, std::string("struct ") + struct_name);
}

// --- sections -------------------------------------------------------------

Err read_terminal(const JsonNode& n, TerminalPreferences& out) {
  static constexpr std::array<Field<TerminalPreferences>, 4> fields{{
      {"shell", [](const JsonNode& v, TerminalPreferences& t) { return read_opt_text(v, t.shell); }},
      {"args", [](const JsonNode& v, TerminalPreferences& t) { return read_texts(v, t.args); }},
      {"lang", [](const JsonNode& v, TerminalPreferences& t) { return read_opt_text(v, t.lang); }},
      {"pathPrefix", [](const JsonNode& v, TerminalPreferences& t) { return read_texts(v, t.pathPrefix); }},
  }};
  // Clears whatever the caller's object held, so that a section given in part means "the rest at
  // default" and not "the rest as before".
  out = TerminalPreferences{};
  return read_record(n, "TerminalPreferences", fields, out);
}

Err read_dev_browser(const JsonNode& n, DevBrowserPreferences& out) {
  static constexpr std::array<Field<DevBrowserPreferences>, 1> fields{{
      {"chromiumPath", [](const JsonNode& v, DevBrowserPreferences& d) { return read_opt_text(v, d.chromiumPath); }},
  }};
  out = DevBrowserPreferences{};
  return read_record(n, "DevBrowserPreferences", fields, out);
}

// Any text is accepted and kept as written; backdrop_kind decides later what it counts as.
Err read_window(const JsonNode& n, WindowPreferences& out) {
  static constexpr std::array<Field<WindowPreferences>, 1> fields{{
      {"backdrop", [](const JsonNode& v, WindowPreferences& w) { return read_text(v, w.backdrop); }},
  }};
  out = WindowPreferences{};
  return read_record(n, "WindowPreferences", fields, out);
}

// The network section as read, before the name rule.
struct RawNetwork {
  // Optional, unlike the stored member, so that null or a missing key can reach the name rule as
  // "no name".
  std::optional<std::string> desktopName;
  bool requireApproval = false;
  bool keepAwakeWhilePaired = false;
};

Err read_network(const JsonNode& n, StoredNetworkPreferences& out) {
  static constexpr std::array<Field<RawNetwork>, 3> fields{{
      {"desktopName", [](const JsonNode& v, RawNetwork& r) { return read_opt_text(v, r.desktopName); }},
      {"requireApproval", [](const JsonNode& v, RawNetwork& r) { return read_bool(v, r.requireApproval); }},
      {"keepAwakeWhilePaired", [](const JsonNode& v, RawNetwork& r) { return read_bool(v, r.keepAwakeWhilePaired); }},
  }};
  // Read aside because the name rule needs the finished section; a failure leaves `out` as it was.
  RawNetwork raw;
  if (auto e = read_record(n, "StoredNetworkPreferences", fields, raw)) return e;
  // The stored name is never empty after this: "  Desk  " becomes "Desk", and a null, missing or
  // blank name becomes the default desktop name.
  out = normalize_network_preferences(raw.desktopName, raw.requireApproval, raw.keepAwakeWhilePaired);
  return std::nullopt;
}

// An empty object is a full entry: enabled, without alias, not muted.
Err read_profile_preference(const JsonNode& n, ProfilePreference& out) {
  static constexpr std::array<Field<ProfilePreference>, 3> fields{{
      {"enabled", [](const JsonNode& v, ProfilePreference& p) { return read_bool(v, p.enabled); }},
      {"alias", [](const JsonNode& v, ProfilePreference& p) { return read_opt_text(v, p.alias); }},
      {"muted", [](const JsonNode& v, ProfilePreference& p) { return read_bool(v, p.muted); }},
  }};
  out = ProfilePreference{};
  return read_record(n, "ProfilePreference", fields, out);
}

// The keys are data here, not member names, so none is skipped as unknown and none is checked
// against the profile id rule. Every occurrence of a repeated key must still be readable: a wrong
// earlier entry fails the whole map even though a later one would replace it.
Err read_profiles(const JsonNode& n, std::map<std::string, ProfilePreference>& out) {
  if (!n.is_object()) return invalid_type(n, "a map");
  std::map<std::string, ProfilePreference> m;
  for (const auto& [key, value] : n.members) {
    ProfilePreference p;
    if (auto e = read_profile_preference(value, p)) return e;
    m[key] = std::move(p);  // a key given twice: the later entry wins
  }
  out = std::move(m);
  return std::nullopt;
}

Err read_alerts(const JsonNode& n, AlertPreference& out) {
  static constexpr std::array<Field<AlertPreference>, 3> fields{{
      {"threshold", [](const JsonNode& v, AlertPreference& a) { return read_bool(v, a.threshold); }},
      {"limitReached", [](const JsonNode& v, AlertPreference& a) { return read_bool(v, a.limitReached); }},
      {"reset", [](const JsonNode& v, AlertPreference& a) { return read_bool(v, a.reset); }},
  }};
  out = AlertPreference{};
  return read_record(n, "AlertPreference", fields, out);
}

// Serves both the nested "notch" section and deserialize_notch_preferences. It describes a
// complete section, not a patch: {"watchLimit": 0.6} also sets criticalLimit back to 0.7 and
// empties profiles and order.
Err read_notch(const JsonNode& n, NotchPreferences& out) {
  static constexpr std::array<Field<NotchPreferences>, 8> fields{{
      {"visibility",
       [](const JsonNode& v, NotchPreferences& p) { return read_enum(v, kVisibilityNames, p.visibility); }},
      {"profiles", [](const JsonNode& v, NotchPreferences& p) { return read_profiles(v, p.profiles); }},
      {"order", [](const JsonNode& v, NotchPreferences& p) { return read_texts(v, p.order); }},
      {"hideDefaultWhenDuplicate",
       [](const JsonNode& v, NotchPreferences& p) { return read_bool(v, p.hideDefaultWhenDuplicate); }},
      {"watchLimit", [](const JsonNode& v, NotchPreferences& p) { return read_number(v, p.watchLimit); }},
      {"criticalLimit", [](const JsonNode& v, NotchPreferences& p) { return read_number(v, p.criticalLimit); }},
      {"alerts", [](const JsonNode& v, NotchPreferences& p) { return read_alerts(v, p.alerts); }},
      {"resetTimeFormat",
       [](const JsonNode& v, NotchPreferences& p) { return read_enum(v, kResetFormatNames, p.resetTimeFormat); }},
  }};
  out = NotchPreferences{};
  return read_record(n, "NotchPreferences", fields, out);
}

// "Nothing selected" is written as an empty string; null is refused. Whether a selected id has a
// folder is not tested here but in select_agent_profile.
Err read_active_profiles(const JsonNode& n, ActiveProfiles& out) {
  static constexpr std::array<Field<ActiveProfiles>, 2> fields{{
      {"claude", [](const JsonNode& v, ActiveProfiles& a) { return read_text(v, a.claude); }},
      {"codex", [](const JsonNode& v, ActiveProfiles& a) { return read_text(v, a.codex); }},
  }};
  out = ActiveProfiles{};
  return read_record(n, "ActiveProfiles", fields, out);
}

Err read_agents(const JsonNode& n, AgentPreferences& out) {
  static constexpr std::array<Field<AgentPreferences>, 1> fields{{
      {"activeProfile",
       [](const JsonNode& v, AgentPreferences& a) { return read_active_profiles(v, a.activeProfile); }},
  }};
  out = AgentPreferences{};
  return read_record(n, "AgentPreferences", fields, out);
}

Err read_preferences(const JsonNode& n, Preferences& out) {
  static constexpr std::array<Field<Preferences>, 8> fields{{
      {"appearance", [](const JsonNode& v, Preferences& p) { return read_text(v, p.appearance); }},
      {"terminal", [](const JsonNode& v, Preferences& p) { return read_terminal(v, p.terminal); }},
      {"projectRoots", [](const JsonNode& v, Preferences& p) { return read_texts(v, p.projectRoots); }},
      {"devBrowser", [](const JsonNode& v, Preferences& p) { return read_dev_browser(v, p.devBrowser); }},
      {"window", [](const JsonNode& v, Preferences& p) { return read_window(v, p.window); }},
      {"network", [](const JsonNode& v, Preferences& p) { return read_network(v, p.network); }},
      {"notch", [](const JsonNode& v, Preferences& p) { return read_notch(v, p.notch); }},
      {"agents", [](const JsonNode& v, Preferences& p) { return read_agents(v, p.agents); }},
  }};
  // A plain Preferences{} would leave the desktop name empty when the document has no "network"
  // key; default_preferences fills it in.
  out = default_preferences();
  return read_record(n, "Preferences", fields, out);
}

// The bounds of a document given as an argument: every text (keys included)
// and every list or map. The path names the member, as "notch.order[0]".
Err check_bounds(const JsonNode& n, const std::string& path) {
  const auto at = [&] { return path.empty() ? std::string() : " at " + path; };
  if (n.is_string()) {
    // Bytes, not characters: a letter such as "é" counts as two. A text of exactly the limit
    // passes.
    const size_t len = n.scalar.get_ref<const std::string&>().size();
    if (len > kMaxPrefsText)
      return "invalid length " + std::to_string(len) + at() + ", expected a string of at most " +
             std::to_string(kMaxPrefsText) + " bytes";
    return std::nullopt;
  }
  if (n.is_array()) {
    // The list's own length comes first, so an oversized list fails without a visit to its
    // elements. Maps are treated the same way below.
    if (n.items.size() > kMaxPrefsItems)
      return "invalid length " + std::to_string(n.items.size()) + at() + ", expected a sequence of at most " +
             std::to_string(kMaxPrefsItems) + " elements";
    for (size_t i = 0; i < n.items.size(); ++i)
      if (auto e = check_bounds(n.items[i], path + "[" + std::to_string(i) + "]")) return e;
    return std::nullopt;
  }
  if (n.is_object()) {
    // Repeated keys count each time, since the tree keeps them all.
    if (n.members.size() > kMaxPrefsItems)
      return "invalid length " + std::to_string(n.members.size()) + at() + ", expected a map of at most " +
             std::to_string(kMaxPrefsItems) + " entries";
    for (const auto& [key, value] : n.members) {
      // At the root the key stands alone, "notch"; below it the parts are joined, "notch.order".
      // At most 64 bytes of a key enter the path, which keeps error texts short.
      const std::string inner = path.empty() ? key.substr(0, 64) : path + "." + key.substr(0, 64);
      // Reported with the path of the enclosing map, so the overlong key itself is not repeated in
      // the message.
      if (key.size() > kMaxPrefsText)
        return "invalid length " + std::to_string(key.size()) + " of a key" + at() + ", expected a string of at most " +
               std::to_string(kMaxPrefsText) + " bytes";
      if (auto e = check_bounds(value, inner)) return e;
    }
  }
  // Numbers, booleans and null have no length to limit.
  return std::nullopt;
}

}  // namespace

Result<Preferences> preferences_from_tree(const JsonNode& node) {
  Preferences p;
  if (auto e = read_preferences(node, p)) return Result<Preferences>::fail_text(*e);
  return p;
}

// A syntax error is passed on as the parser gave it; only a parsed tree gets to the type checks.
Result<Preferences> preferences_from_text(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return Result<Preferences>::fail(tree.error());
  return preferences_from_tree(*tree);
}

Result<Preferences> preferences_from_value(const nlohmann::json& value) {
  auto tree = json_tree_from(value);
  if (!tree) return Result<Preferences>::fail(tree.error());
  // Runs over the whole tree before any member is read, so an oversized value is reported ahead of
  // a type mismatch, even under a key that the reader would skip.
  if (auto e = check_bounds(*tree, "")) return Result<Preferences>::fail_text(*e);
  return preferences_from_tree(*tree);
}

Result<NotchPreferences> deserialize_notch_preferences(const nlohmann::json& value) {
  auto tree = json_tree_from(value);
  if (!tree) return Result<NotchPreferences>::fail(tree.error());
  // Paths start inside the section here: an overlong first entry is reported at "order[0]", not
  // "notch.order[0]".
  if (auto e = check_bounds(*tree, "")) return Result<NotchPreferences>::fail_text(*e);
  NotchPreferences n;
  if (auto e = read_notch(*tree, n)) return Result<NotchPreferences>::fail_text(*e);
  return n;
}

Result<NotchVisibility> deserialize_notch_visibility(const nlohmann::json& value) {
  auto tree = json_tree_from(value);
  if (!tree) return Result<NotchVisibility>::fail(tree.error());
  // The starting value is never returned: read_enum either replaces it or reports an error.
  NotchVisibility v = NotchVisibility::Open;
  if (auto e = read_enum(*tree, kVisibilityNames, v)) return Result<NotchVisibility>::fail_text(*e);
  return v;
}

}  // namespace velmor::prefs
