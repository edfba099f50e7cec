#include "notch/sessions/codex_sessions.h"

#include <sys/stat.h>

#include "common/file_time.h"
#include "common/text.h"
#include "agents/session_files.h"
#include "notch/usage/rollout_walk.h"

namespace velmor::notch {

namespace fs = std::filesystem;

std::vector<fs::path> codex_day_folders(const fs::path& sessions) {
  constexpr size_t kDays = 3;
  std::vector<fs::path> days;
  auto years = usage::list_session_files(sessions);
  for (size_t y = 0; y < years.size() && y < 2 && days.size() < kDays; ++y) {
    auto months = usage::list_session_files(years[y]);
    for (size_t m = 0; m < months.size() && m < 2 && days.size() < kDays; ++m)
      for (auto& d : usage::list_session_files(months[m])) {
        if (days.size() >= kDays) break;
        days.push_back(std::move(d));
      }
  }
  return days;
}

std::optional<NotchSession> codex_rollout_session(const usage::UsageTarget& target, uint64_t nowMs) {
  const fs::path sessions = (target.folder.empty() ? fs::path(target.configDir) : target.folder) / "sessions";
  std::error_code ec;
  if (!fs::is_directory(sessions, ec)) return std::nullopt;

  std::optional<fs::path> best;
  uint64_t best_ms = 0;
  for (const auto& day : codex_day_folders(sessions)) {
    fs::directory_iterator it(day, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".jsonl") continue;
      struct stat st {};
      // Only regular files: a FIFO or a device in their place is never opened.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const uint64_t ms = unix_ms_from_timespec(st.st_mtim).value_or(0);
      if (!best || ms > best_ms) {
        best = it->path();
        best_ms = ms;
      }
    }
  }
  if (!best) return std::nullopt;
  const uint64_t age = nowMs > best_ms ? nowMs - best_ms : 0;
  if (age > kCodexSessionAgeMs) return std::nullopt;

  NotchSession s;
  s.id = target.id + "." + text::lossy_utf8(best->stem().native());
  s.profileId = target.id;
  s.name = target.label;
  s.detail = "rollout";
  auto turn = agents::codex_turn_state(*best);
  // No turn event (or an aborted one) still means Codex is at work: it wrote the file just now.
  s.state = turn && *turn == agents::SessionState::Success ? SessionState::Success : SessionState::Busy;
  s.sinceMs = best_ms;
  return s;
}

}  // namespace velmor::notch
