/*
 * Translates between agent names, profile ids and folders under a base folder. An id is split by
 * parse_agent_profile_id, and agent_profile_dir turns the parts into a path, first by exact name
 * and then by a search that ignores case. That path need not exist, so select_agent_profile passes
 * it on to agent_dir_in_use before it accepts the id. File system errors count as "not there"
 * instead of being thrown.
 */
#include "prefs/agent_profile_rules.h"

#include <array>

namespace velmor::prefs {

namespace fs = std::filesystem;

std::optional<AgentKind> parse_agent_kind(std::string_view text) {
  if (text == "claude") return AgentKind::Claude;
  if (text == "codex") return AgentKind::Codex;
  return std::nullopt;
}

const char* agent_text(AgentKind kind) { return kind == AgentKind::Claude ? "claude" : "codex"; }

// Neither "/" nor "." is accepted, so a folder name built from the agent and this name stays a
// single path component.
bool valid_profile_slug(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<ProfileId> parse_agent_profile_id(AgentKind kind, std::string_view id) {
  const std::string_view agent = agent_text(kind);
  if (id == agent) return ProfileId{true, {}};
  // The size test demands a character after the hyphen and keeps the index in range: "codex-" has
  // 6 bytes, not more than 5 + 1, and is refused, while "codex-work" leaves "work".
  if (id.size() > agent.size() + 1 && id.substr(0, agent.size()) == agent && id[agent.size()] == '-') {
    auto name = id.substr(agent.size() + 1);
    if (valid_profile_slug(name)) return ProfileId{false, std::string(name)};
  }
  return std::nullopt;
}

namespace {

// Bytes outside A-Z compare as they are, whatever the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> agent_profile_dir(const fs::path& base, AgentKind kind, std::string_view id) {
  auto parsed = parse_agent_profile_id(kind, id);
  if (!parsed) return std::nullopt;
  std::string folder = std::string(".") + agent_text(kind);
  if (!parsed->is_default) folder += "-" + parsed->name;
  const fs::path exact = base / folder;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  // Profile ids are the folder names in lower case, so ".codex-Work" is listed as
  // "codex-work"; find such a folder by its name without regard to ASCII case.
  std::optional<std::string> match;
  // Directory order is unspecified, so the smallest name is kept: ".codex-WORK" wins over
  // ".codex-Work" because "O" sorts before "o". A base that cannot be listed yields no match, and
  // the exact path is returned.
  fs::directory_iterator it(base, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (ascii_iequal(name, folder) && (!match || name < *match)) match = std::move(name);
  }
  return match ? base / *match : exact;
}

bool agent_dir_in_use(const fs::path& dir, AgentKind kind) {
  static constexpr std::array<const char*, 5> claude{"sessions", "projects", "settings.json", "history.jsonl",
                                                     ".claude.json"};
  static constexpr std::array<const char*, 5> codex{"auth.json", "config.toml", "sessions", "history.jsonl",
                                                    "state_5.sqlite"};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (const char* marker : kind == AgentKind::Claude ? claude : codex) {
    // Any kind of entry counts, even a dangling link.
    if (fs::exists(fs::symlink_status(dir / marker, ec))) return true;
  }
  return fs::exists(fs::symlink_status(dir / "sqlite" / "codex-dev.db", ec));
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace velmor::prefs
