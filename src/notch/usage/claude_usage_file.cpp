/*
 * Turns one usage file into a report, accepting it whole or not at all. The text is parsed into a
 * tree that still shows repeated members, and for_members hands each known member to a reader
 * chosen by its position in a key list. A false from any reader travels up through the lists and
 * objects and rejects the file, unlike read_statusline_usage, which skips a bad window. Only after
 * everything has been read are blanks filled from the fallbacks, sessions ordered and staleness
 * worked out.
 */
#include "notch/usage/claude_usage_file.h"

#include <algorithm>
#include <array>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "prefs/prefs_json.h"

namespace velmor::usage {

namespace {

using prefs::JsonNode;
constexpr size_t kFileLimit = 8 * 1024 * 1024;

// Null is accepted and leaves the target as it was, so it reads the same as an absent member. A
// value of another type returns false, which rejects the file.
bool opt_text(const JsonNode& n, std::optional<std::string>& out) {
  if (n.is_null()) return true;
  if (!n.is_string()) return false;
  out = n.scalar.get<std::string>();
  return true;
}

bool opt_number(const JsonNode& n, std::optional<double>& out) {
  if (n.is_null()) return true;
  if (!n.is_number()) return false;
  out = n.scalar.get<double>();
  return true;
}

// Takes whole numbers from 0 up, whether the parser stored them as unsigned or signed. A negative
// number, a fraction such as 5.0 and null are all refused, so a member read directly with this
// must not be null.
bool unsigned_int(const JsonNode& n, uint64_t& out) {
  if (n.kind != JsonNode::Kind::Scalar) return false;
  if (n.scalar.is_number_unsigned()) {
    out = n.scalar.get<uint64_t>();
    return true;
  }
  if (n.scalar.is_number_integer() && n.scalar.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(n.scalar.get<int64_t>());
    return true;
  }
  return false;
}

bool opt_unsigned(const JsonNode& n, std::optional<uint64_t>& out) {
  if (n.is_null()) return true;
  uint64_t v = 0;
  if (!unsigned_int(n, v)) return false;
  out = v;
  return true;
}

// Runs `read` for each known member of an object; false on a wrong shape or a
// known member given twice. Unknown members are ignored.
template <size_t N, class F>
bool for_members(const JsonNode& n, const std::array<const char*, N>& keys, F&& read) {
  if (!n.is_object()) return false;
  // The flags belong to one object, so the same name may appear in different sessions or windows
  // but not twice in one of them.
  std::array<bool, N> seen{};
  for (const auto& [key, value] : n.members) {
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) return false;
      seen[i] = true;
      if (!read(i, value)) return false;
    }
  }
  return true;
}

// The case numbers are positions in keys, so a new key must be added in step with its case; the
// default branch serves the last one, updatedAtMs. No member is required, and an empty object is a
// valid session.
bool read_session(const JsonNode& n, UsageSession& s) {
  static constexpr std::array<const char*, 8> keys{
      "sessionId", "cwd", "model", "effort", "contextUsedPercent", "contextWindowSize", "costUsd", "updatedAtMs"};
  return for_members(n, keys, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        return opt_text(v, s.sessionId);
      case 1:
        return opt_text(v, s.cwd);
      case 2:
        return opt_text(v, s.model);
      case 3:
        return opt_text(v, s.effort);
      case 4:
        return opt_number(v, s.contextUsedPercent);
      case 5:
        return opt_unsigned(v, s.contextWindowSize);
      case 6:
        return opt_number(v, s.costUsd);
      default:
        return unsigned_int(v, s.updatedAtMs);
    }
  });
}

bool read_window(const JsonNode& n, ClaudeWindow& w) {
  static constexpr std::array<const char*, 5> keys{"id", "label", "usedPercent", "windowMinutes", "resetsAtMs"};
  // for_members does not report absent members, so these flags record that id, label and
  // usedPercent were really present.
  std::array<bool, 3> required{};
  bool ok = for_members(n, keys, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
      case 1:
        if (!v.is_string()) return false;
        (i == 0 ? w.id : w.label) = v.scalar.get<std::string>();
        required[i] = true;
        return true;
      case 2:
        if (!v.is_number()) return false;
        w.usedPercent = v.scalar.get<double>();
        required[2] = true;
        return true;
      case 3:
        return opt_unsigned(v, w.windowMinutes);
      default:
        return opt_unsigned(v, w.resetsAtMs);
    }
  });
  return ok && required[0] && required[1] && required[2];
}

// Stops at the first element that cannot be read and may leave out partly filled; the caller
// discards it in that case. An empty array succeeds.
template <class T, class F>
bool read_list(const JsonNode& n, std::vector<T>& out, F&& read_one) {
  if (!n.is_array()) return false;
  for (const auto& e : n.items) {
    T item;
    if (!read_one(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim_white_space(*s).empty(); }

}  // namespace

std::optional<AgentUsageReport> build_usage_sessions(const std::filesystem::path& file,
                                                     const std::string& fallback_profile,
                                                     const std::optional<std::filesystem::path>& fallback_dir,
                                                     const std::string& source, uint64_t now_unix_ms) {
  std::string text;
  if (!read_file(file, text, kFileLimit) || text.size() > kFileLimit) return std::nullopt;
  auto tree = prefs::parse_json_tree(text);
  if (!tree) return std::nullopt;

  std::optional<std::string> profile, profile_name, config_dir, plan, model;
  std::vector<UsageSession> sessions;
  std::vector<ClaudeWindow> windows;
  uint64_t updated = 0;
  static constexpr std::array<const char*, 8> keys{"profile", "profileName", "configDir", "plan",
                                                   "model",   "sessions",    "windows",   "updatedAtMs"};
  bool ok = for_members(*tree, keys, [&](size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        return opt_text(v, profile);
      case 1:
        return opt_text(v, profile_name);
      case 2:
        return opt_text(v, config_dir);
      case 3:
        return opt_text(v, plan);
      case 4:
        return opt_text(v, model);
      case 5:
        return read_list(v, sessions, read_session);
      case 6:
        return read_list(v, windows, read_window);
      default:
        return unsigned_int(v, updated);
    }
  });
  if (!ok || windows.empty()) return std::nullopt;

  AgentUsageReport r;
  r.agent = "Claude Code";
  r.profile = blank(profile) ? fallback_profile : *profile;
  if (!blank(config_dir))
    r.configDir = config_dir;
  else if (fallback_dir)
    r.configDir = display_path(*fallback_dir);
  r.profileName = blank(profile_name) ? std::nullopt : profile_name;
  // Newest first, with equal times left in file order. This has to come before the model fallback
  // below, which takes the front session as the latest one.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a.updatedAtMs > b.updatedAtMs; });
  if (!blank(model))
    r.model = model;
  else if (!sessions.empty())
    r.model = sessions.front().model;
  r.sessions = std::move(sessions);
  r.plan = plan;
  r.windows = std::move(windows);
  r.updatedAtMs = updated;
  // A stamp ahead of the clock gives 0 elapsed instead of wrapping, and so is not stale. A file
  // without updatedAtMs keeps updated at 0 and is marked stale, but still reported.
  const uint64_t elapsed = now_unix_ms > updated ? now_unix_ms - updated : 0;
  r.stale = updated == 0 || elapsed > kStaleAfterMs;
  r.source = source;
  return r;
}

}  // namespace velmor::usage
