/*
 * Builds the usage reports of Claude and Codex from local files and caches them at two levels in
 * UsageCache. The finished list is reused for under two seconds; behind it, the slower search for
 * Codex folders and their newest rollouts is reused for under fifteen, as long as the terminal
 * folders stay the same. Each level has its own mutex, and the two are never held together. Claude
 * reports come first in the result, then Codex ones in folder order.
 */
#include "notch/usage/usage_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

#include "common/file_time.h"
#include "common/clock.h"
#include "common/folders.h"
#include "notch/usage/claude_usage_file.h"
#include "notch/usage/rollout_walk.h"
#include "common/paths.h"
#include "notch/usage/usage_text.h"
#include "common/text.h"

namespace velmor::usage {

namespace fs = std::filesystem;

namespace {

// Hours and days are rounded to the nearest by adding half a unit before the division: 90 gives
// (90 + 30) / 60 = 2 h, 300 gives 5 h and 1440 gives 1 d. A week of 10,080 minutes is past the
// last limit and gets the fixed word.
std::string window_label(const std::optional<uint64_t>& minutes) {
  if (!minutes) return "Plano";
  uint64_t m = *minutes;
  if (m <= 60) return std::to_string(m) + " min";
  if (m <= 1439) return std::to_string((m + 30) / 60) + " h";
  if (m <= 9999) return std::to_string((m + 720) / 1440) + " d";
  return "Semana";
}

// Order counts: the same folders in another order are treated as a change and cause a new scan.
bool paths_equal(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].compare(b[i]) != 0) return false;
  return true;
}

// A path that cannot be resolved, for instance because it does not exist, stands for itself.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::vector<std::pair<fs::path, fs::path>> scan_codex_folders(const fs::path& home,
                                                              const std::vector<fs::path>& terminal_folders) {
  struct Candidate {
    fs::path folder, sessions;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = text::lossy_utf8(it->path().filename().native());
      if (name == ".codex" || name.rfind(".codex-", 0) == 0)
        candidates.push_back({it->path(), it->path() / "sessions"});
    }
  }
  // Comparison uses resolved paths so that a terminal folder reached through a link is not listed
  // twice. The candidate keeps the path as given, which is what the report later shows.
  std::vector<fs::path> known;
  for (const auto& c : candidates) known.push_back(canonical_or_same(c.folder));
  for (const auto& p : terminal_folders) {
    fs::path form = canonical_or_same(p);
    bool seen = std::any_of(known.begin(), known.end(), [&](const fs::path& k) { return k.compare(form) == 0; });
    if (seen) continue;
    known.push_back(form);
    candidates.push_back({p, p / "sessions"});
  }
  std::erase_if(candidates, [](const Candidate& c) {
    std::error_code dec;
    return !fs::is_directory(c.sessions, dec);
  });
  // Directory listings come in no fixed order; sorting keeps the reports in the same sequence from
  // scan to scan.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    int f = a.folder.compare(b.folder);
    return f != 0 ? f < 0 : a.sessions.compare(b.sessions) < 0;
  });
  std::vector<std::pair<fs::path, fs::path>> rollouts;
  for (const auto& c : candidates)
    if (auto file = newest_rollout_file(c.sessions)) rollouts.emplace_back(c.folder, *file);
  return rollouts;
}

}  // namespace

std::optional<ClaudeWindow> parse_rate_limit_window(const nlohmann::json& value, const std::string& id) {
  if (!value.is_object()) return std::nullopt;
  auto used = value.find("used_percent");
  if (used == value.end() || !used->is_number()) return std::nullopt;
  ClaudeWindow w;
  w.id = id;
  w.usedPercent = used->get<double>();
  if (auto m = value.find("window_minutes"); m != value.end()) w.windowMinutes = json_non_negative(*m);
  if (auto r = value.find("resets_at"); r != value.end()) {
    if (auto secs = json_non_negative(*r)) {
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      // Seconds to milliseconds, capped at the largest value instead of wrapping.
      w.resetsAtMs = *secs > kMax / 1000 ? kMax : *secs * 1000;
    }
  }
  w.label = window_label(w.windowMinutes);
  return w;
}

std::optional<AgentUsageReport> codex_report_from_rollout(const fs::path& folder, const fs::path& file,
                                                          uint64_t now_unix_ms) {
  // The time is taken before the content is read: if Codex appends in between, the report looks
  // slightly older than its figures, not newer.
  const uint64_t updated = file_modified_ms(file);
  const auto limits_value = rollout_rate_limits(file);
  if (!limits_value) return std::nullopt;
  const nlohmann::json* limits = &*limits_value;
  std::vector<ClaudeWindow> windows;
  if (limits->is_object()) {
    for (const char* id : {"primary", "secondary"})
      if (auto it = limits->find(id); it != limits->end())
        if (auto w = parse_rate_limit_window(*it, id)) windows.push_back(std::move(*w));
  }
  if (windows.empty()) return std::nullopt;
  // Shortest window first. The sort is stable, so windows of equal or unknown length keep the
  // order primary, secondary.
  std::stable_sort(windows.begin(), windows.end(), [](const ClaudeWindow& a, const ClaudeWindow& b) {
    // A window of unknown length counts as longer than any.
    if (!a.windowMinutes || !b.windowMinutes) return a.windowMinutes.has_value() && !b.windowMinutes;
    return *a.windowMinutes < *b.windowMinutes;
  });
  AgentUsageReport r;
  r.agent = "Codex";
  r.profile = profile_slug(folder);
  r.configDir = display_path(folder);
  if (auto p = limits->find("plan_type"); p != limits->end() && p->is_string()) r.plan = p->get<std::string>();
  r.windows = std::move(windows);
  r.updatedAtMs = updated;
  // A file time ahead of the clock counts as age 0; a plain subtraction would wrap to a huge age
  // and mark the report stale.
  const uint64_t elapsed = now_unix_ms > updated ? now_unix_ms - updated : 0;
  r.stale = elapsed > kStaleAfterMs;
  if (updated == 0) r.stale = true;
  r.source = "sessão do Codex";
  return r;
}

std::vector<AgentUsageReport> build_usage_reports(UsageCache& cache, const fs::path& home, const fs::path& app_data,
                                                  const std::vector<fs::path>& terminal_codex_folders) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  {
    // The lock covers only the lookup, so files are not read while it is held; callers that miss
    // at the same time each build a list, and the last one stored stays. The age is cut to whole
    // seconds, so 1.9 s still counts as 1 and is fresh, while 2.0 s is not.
    std::lock_guard lk(cache.report_mu_);
    if (cache.report_entry_ && duration_cast<seconds>(cache.clock_() - cache.report_entry_->stored_at).count() <= 1)
      return cache.report_entry_->reports;
  }
  const uint64_t now = now_ms();

  // Claude: one report per profile, the later file of the listing winning.
  std::map<std::string, AgentUsageReport> claude;
  std::error_code ec;
  fs::directory_iterator it(app_data / "ai-usage" / "claude", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      // The size test comes before the subtraction, which would wrap for names shorter than five
      // bytes.
      if (!text::valid_utf8(name) || name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      std::string profile = name;
      // Repeated endings are all removed, so "work.json.json" and "work.json" both name the
      // profile "work".
      while (profile.size() >= 5 && profile.compare(profile.size() - 5, 5, ".json") == 0)
        profile.resize(profile.size() - 5);
      if (auto r = build_usage_sessions(it->path(), profile, std::nullopt, "statusline", now))
        claude[r->profile] = std::move(*r);
    }
  }
  // The single older file is read only when the folder gave no report at all, so the two sources
  // never mix.
  if (claude.empty()) {
    if (auto r = build_usage_sessions(app_data / "ai-usage" / "claude.json", "claude", home / ".claude",
                                      "statusline legado", now))
      claude[r->profile] = std::move(*r);
  }
  std::vector<AgentUsageReport> reports;
  // The map hands the profiles out sorted by name, whatever order the directory listing had.
  for (auto& [profile, r] : claude) reports.push_back(std::move(r));

  std::vector<std::pair<fs::path, fs::path>> rollouts;
  {
    // This lock is held through the scan, so a second caller waits and then reuses the result
    // instead of walking the folders again.
    std::lock_guard lk(cache.scan_mu_);
    auto& entry = cache.scan_entry_;
    if (entry && duration_cast<seconds>(cache.clock_() - entry->scanned_at).count() <= 14 &&
        paths_equal(entry->folders, terminal_codex_folders)) {
      // Only the paths are reused. The rollout files are read again below, so new lines in a known
      // file show up at once, while a newer file waits for the next scan.
      rollouts = entry->rollouts;
    } else {
      rollouts = scan_codex_folders(home, terminal_codex_folders);
      entry = UsageCache::ScanEntry{terminal_codex_folders, cache.clock_(), rollouts};
    }
  }
  for (const auto& [folder, file] : rollouts)
    if (auto r = codex_report_from_rollout(folder, file, now)) reports.push_back(std::move(*r));

  {
    std::lock_guard lk(cache.report_mu_);
    // The clock is read after the work, so the entry's age starts when the list is complete.
    cache.report_entry_ = UsageCache::ReportEntry{reports, cache.clock_()};
  }
  return reports;
}

}  // namespace velmor::usage

namespace velmor::usage {

std::vector<AgentUsageReport> ai_usage_reports(UsageCache& cache, const std::vector<fs::path>& terminal_codex_folders) {
  auto home = home_folder();
  auto data = app_data_folder();
  if (!home || !data) return {};
  return build_usage_reports(cache, *home, *data, terminal_codex_folders);
}

// Keeps the order of the reports; an empty list gives an empty array, not null.
nlohmann::ordered_json usage_reports_json(const std::vector<AgentUsageReport>& reports) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : reports) out.push_back(usage_report_json(r));
  return out;
}

}  // namespace velmor::usage
