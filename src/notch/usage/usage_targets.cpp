/*
 * Finds the agent profile folders directly under the home folder, reads who is logged in in each,
 * and prepares that list for display or JSON. Detection runs once per agent; only then are the two
 * lists joined and default folders marked as duplicates of named ones. The preference step works
 * on a finished list, since it relies on the ids and duplicate marks set before, and it returns
 * copies so the detected list stays whole. Account details are optional throughout: a file that
 * cannot be read leaves them empty but keeps the target.
 */
#include "notch/usage/usage_targets.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/text.h"

namespace velmor::usage {

namespace fs = std::filesystem;
using prefs::AgentKind;

namespace {

constexpr size_t kAccountFileLimit = 4 * 1024 * 1024;

// A missing, oversized or malformed file all end as nothing. Parsing runs with exceptions off, so
// bad JSON comes back as a discarded value instead of a throw.
std::optional<nlohmann::json> read_json_file(const fs::path& p) {
  std::string text;
  if (!read_file(p, text, kAccountFileLimit) || text.size() > kAccountFileLimit) return std::nullopt;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string> string_at(const nlohmann::json& v, const char* pointer) {
  nlohmann::json::json_pointer ptr(pointer);
  // Tested first because `at` throws when the path does not exist.
  if (!v.contains(ptr)) return std::nullopt;
  const auto& x = v.at(ptr);
  if (!x.is_string()) return std::nullopt;
  return x.get<std::string>();
}

// The account id comes straight from the file, email and plan from the claims inside the identity
// token. The two are read independently, so a token that does not decode still leaves a usable
// account key.
void read_codex_account(const fs::path& dir, UsageTarget& t) {
  auto auth = read_json_file(dir / "auth.json");
  if (!auth) return;
  auto account_id = string_at(*auth, "/tokens/account_id");
  if (auto token = string_at(*auth, "/tokens/id_token")) {
    if (auto claims = decode_jwt_payload(*token); claims && claims->is_object()) {
      if (auto it = claims->find("email"); it != claims->end() && it->is_string()) t.account = it->get<std::string>();
      if (auto it = claims->find(kOpenAiAuthClaim); it != claims->end() && it->is_object()) {
        if (auto p = it->find("chatgpt_plan_type"); p != it->end() && p->is_string()) t.plan = p->get<std::string>();
      }
    }
  }
  // The account id is preferred as key, with the email as fallback; with neither, the key stays
  // empty and the target takes no part in duplicate detection.
  t.accountKey = account_id ? account_id : t.account;
}

void read_claude_account(const fs::path& account_file, UsageTarget& t) {
  auto doc = read_json_file(account_file);
  if (!doc) return;
  t.account = string_at(*doc, "/oauthAccount/emailAddress");
  auto org = string_at(*doc, "/oauthAccount/organizationUuid");
  // Both parts go into the key so that one email in two organizations counts as two accounts. With
  // only one of them known, that one is the key.
  if (org && t.account)
    t.accountKey = *org + "|" + *t.account;
  else if (t.account)
    t.accountKey = t.account;
  else
    t.accountKey = org;
}

// The part of the account before the "@", or the whole trimmed text when there is none. A missing
// or blank account falls back to the agent's name.
std::string default_label(const std::optional<std::string>& account, AgentKind provider) {
  if (account) {
    std::string trimmed(text::trim_white_space(*account));
    if (!trimmed.empty()) return trimmed.substr(0, trimmed.find('@'));
  }
  return provider == AgentKind::Claude ? "Claude" : "Codex";
}

}  // namespace

bool has_claude_credentials(const fs::path& dir) { return prefs::is_file(dir / ".credentials.json"); }

std::optional<nlohmann::json> decode_jwt_payload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  // Without a second dot `find` gives npos and the rest of the token is taken.
  auto segment = rest.substr(0, rest.find('.'));
  std::string bytes;
  // Each character adds 6 bits to `acc`, and a byte is taken from the top whenever 8 or more are
  // waiting. "e30" has the values 30, 55 and 52, which give the bytes 0x7B 0x7D, "{}", with 2 bits
  // left over and dropped. Old bits shifted out of the unsigned `acc` do no harm, as they were
  // already written.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : segment) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  auto v = nlohmann::json::parse(bytes, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The slug tells the two kinds of folder apart from here on: empty for the default folder, set for
// a named one. Errors do not propagate; a home folder that cannot be opened gives an empty list,
// and a scan that breaks off keeps what it found so far.
std::vector<UsageTarget> detect_provider_account(const fs::path& home, AgentKind provider) {
  const std::string word = prefs::agent_text(provider);
  const std::string default_name = "." + word;
  const std::string prefix = default_name + "-";
  std::optional<UsageTarget> default_target;
  std::vector<UsageTarget> named;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = text::lossy_utf8(path.filename().native());
    std::optional<std::string> slug;
    if (name == default_name) {
    } else if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      // With the agent word "claude", the folder ".claude-work" gets the slug "work". A bare
      // ".claude-" fails the size test above and is skipped.
      slug = name.substr(prefix.size());
    } else {
      continue;
    }
    // An error code of its own, so that one entry that cannot be examined is skipped without
    // ending the scan.
    std::error_code dec;
    if (!fs::is_directory(path, dec)) continue;
    if (!prefs::agent_dir_in_use(path, provider)) continue;
    // Only named Claude folders must hold a credentials file; the default folder and Codex folders
    // are kept without one.
    if (slug && provider == AgentKind::Claude && !has_claude_credentials(path)) continue;
    UsageTarget t;
    t.provider = provider;
    t.slug = slug;
    t.folder = path;
    if (provider == AgentKind::Codex) {
      read_codex_account(path, t);
    } else {
      // The default folder's account file sits beside it, a named one's inside it.
      fs::path parent = path.parent_path();
      read_claude_account(slug ? path / ".claude.json" : (parent.empty() ? path : parent) / ".claude.json", t);
    }
    t.id = profile_slug(path);
    t.configDir = display_path(path);
    t.label = slug ? *slug : default_label(t.account, provider);
    if (slug)
      named.push_back(std::move(t));
    else
      default_target = std::move(t);
  }
  // Directory iteration has no fixed order, so sorting keeps the list stable between scans. Every
  // entry in `named` has a slug, which makes the dereference valid.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return *a.slug < *b.slug; });
  std::vector<UsageTarget> out;
  if (default_target) out.push_back(std::move(*default_target));
  for (auto& t : named) out.push_back(std::move(t));
  return out;
}

std::vector<UsageTarget> usage_targets(const fs::path& home) {
  auto out = detect_provider_account(home, AgentKind::Claude);
  auto codex = detect_provider_account(home, AgentKind::Codex);
  out.insert(out.end(), std::make_move_iterator(codex.begin()), std::make_move_iterator(codex.end()));
  // The agent is part of the key, so equal account keys under Claude and Codex never match each
  // other. All named folders must be collected before any default folder is checked.
  std::set<std::pair<AgentKind, std::string>> named_keys;
  for (const auto& t : out)
    if (t.slug && t.accountKey) named_keys.emplace(t.provider, *t.accountKey);
  // Only a default folder is ever marked. Two named folders with the same account both stay
  // unmarked.
  for (auto& t : out)
    if (!t.slug && t.accountKey && named_keys.count({t.provider, *t.accountKey})) t.duplicate = true;
  return out;
}

std::vector<UsageTarget> apply_notch_prefs_to_targets(const std::vector<UsageTarget>& targets,
                                                      const prefs::NotchPreferences& prefs) {
  std::vector<UsageTarget> shown;
  for (const auto& t : targets) {
    auto entry = prefs.profiles.find(t.id);
    // A target without an entry in the preferences counts as enabled and without an alias.
    const prefs::ProfilePreference* pref = entry == prefs.profiles.end() ? nullptr : &entry->second;
    if (pref && !pref->enabled) continue;
    // Having an alias keeps a duplicate visible, as the user has named it on purpose.
    if (t.duplicate && prefs.hideDefaultWhenDuplicate && !(pref && pref->alias)) continue;
    UsageTarget copy = t;
    if (pref && pref->alias) {
      std::string alias(text::trim_white_space(*pref->alias));
      if (!alias.empty()) copy.label = std::move(alias);
    }
    shown.push_back(std::move(copy));
  }
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < prefs.order.size(); ++i) position[prefs.order[i]] = i;  // the last index counts
  // Listed targets come before unlisted ones, and two unlisted ones compare equal, so the stable
  // sort leaves them in detection order. With the order c, a the targets a, b, c, d become c, a,
  // b, d.
  std::stable_sort(shown.begin(), shown.end(), [&](const UsageTarget& a, const UsageTarget& b) {
    auto pa = position.find(a.id), pb = position.find(b.id);
    if (pa == position.end() || pb == position.end()) return pa != position.end() && pb == position.end();
    return pa->second < pb->second;
  });
  return shown;
}

nlohmann::ordered_json serialize_usage_targets(const std::vector<UsageTarget>& targets) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  // Created as an array explicitly, so that an empty list is written as [] and not as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& t : targets) {
    nlohmann::ordered_json o;
    o["id"] = t.id;
    o["provider"] = prefs::agent_text(t.provider);
    o["slug"] = optional(t.slug);
    o["configDir"] = t.configDir;
    o["account"] = optional(t.account);
    o["accountKey"] = optional(t.accountKey);
    o["plan"] = optional(t.plan);
    o["label"] = t.label;
    o["duplicate"] = t.duplicate;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace velmor::usage
