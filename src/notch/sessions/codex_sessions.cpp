/*
 * Finds the one session to show for a Codex target from the write times of its rollout files. A
 * recent write is enough by itself; an older rollout needs a running Codex process that fits it by
 * folder, start time and, when known, working folder. running_codex_processes collects those
 * processes for all terminals at once, and codex_rollout_session picks out the ones of its target.
 * Paths on both sides are resolved before they are compared, and process details are kept between
 * rounds in the memo, under its mutex.
 */
#include "notch/sessions/codex_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agents/agent_lookup.h"
#include "agents/session_files.h"
#include "common/file_time.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "notch/usage/rollout_walk.h"

namespace velmor::notch {

namespace fs = std::filesystem;

namespace {

// Rollout heads read at most per round when looking for a running process's file.
constexpr size_t kRolloutsMatched = 32;

// Follows symbolic links, so two spellings of one folder compare equal. A path that cannot be
// resolved, such as a missing folder, is returned as given.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string trimmed(const std::string& s) { return std::string(text::trim_white_space(s)); }

// The working folder in the rollout's first line, resolved.
std::optional<fs::path> rollout_cwd(const fs::path& rollout) {
  auto head = read_regular_head(rollout, 65536);
  if (!head) return std::nullopt;
  std::string_view line(*head);
  // Without a newline, find gives npos and the whole head is taken. The line is a view into head,
  // which must outlive it.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto record = agents::read_codex_record(line);
  // None here means the rollout cannot match a process whose working folder is known.
  if (!record || record->type != "session_meta" || record->payload.cwd.empty()) return std::nullopt;
  return resolved(record->payload.cwd);
}

struct Rollout {
  fs::path path;
  // Last write in Unix milliseconds; 0 when the file time cannot be converted, which sorts the
  // rollout last.
  uint64_t ms = 0;
};

NotchSession session_of(const usage::UsageTarget& target, const Rollout& r, SessionState state) {
  NotchSession s;
  // File names may hold any bytes while the id ends up in JSON, hence the lossy conversion. No
  // terminal tag is set, so focus_notch_session answers false for a Codex session.
  s.id = target.id + "." + text::lossy_utf8(r.path.stem().native());
  s.profileId = target.id;
  s.name = target.label;
  s.detail = "rollout";
  s.state = state;
  s.sinceMs = r.ms;
  return s;
}

}  // namespace

std::vector<RunningCodex> running_codex_processes(const agents::ProcessProbe& probe, const TerminalIndex& index,
                                                  const fs::path& home, CodexProcessMemo& memo) {
  std::vector<RunningCodex> out;
  std::set<uint32_t> seen;
  // Held for the whole scan, because the details cache is read, filled and trimmed in it.
  std::lock_guard lk(memo.mu);
  for (const auto& [tag, terminal_pid] : index) {
    for (uint32_t pid : probe.descendants(terminal_pid)) {
      // One terminal can run below another and share descendants; the first visit counts. The set
      // also decides at the end which cache entries stay.
      if (!seen.insert(pid).second) continue;
      auto info = probe.info(pid);
      if (!info) continue;
      auto details = agents::cached_process_details(memo.details, probe, *info);
      if (!details) continue;
      auto agent = agents::detect_agent_process(*details);
      if (!agent || *agent != agents::kCodex) continue;
      RunningCodex r;
      auto folder = details->env.find("CODEX_HOME");
      // A CODEX_HOME that is empty or only white space counts as unset.
      r.configDir = folder != details->env.end() && !trimmed(folder->second).empty() ? resolved(trimmed(folder->second))
                                                                                     : resolved(home / ".codex");
      // When the working folder cannot be read, cwd stays empty and the process is later matched
      // by configuration folder and time alone.
      if (auto cwd = probe.cwd(pid)) r.cwd = resolved(*cwd);
      r.startedAtS = info->start_time;
      out.push_back(std::move(r));
    }
  }
  // Must wait until all terminals are walked, or details of processes still to be visited would be
  // dropped and read again.
  std::erase_if(memo.details, [&](const auto& entry) { return !seen.count(entry.first); });
  return out;
}

std::vector<fs::path> codex_day_folders(const fs::path& sessions) {
  constexpr size_t kDays = 3;
  std::vector<fs::path> days;
  auto years = usage::list_session_files(sessions);
  // Relies on list_session_files giving the newest first. Looking past the current month and year
  // matters at their start: with just 2025/01/01 in the newest year, the other two days come from
  // 2024/12, say 31 and 30.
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

std::optional<NotchSession> codex_rollout_session(const usage::UsageTarget& target, uint64_t nowMs,
                                                  const std::vector<RunningCodex>& running) {
  const fs::path folder = target.folder.empty() ? fs::path(target.configDir) : target.folder;
  const fs::path sessions = folder / "sessions";
  std::error_code ec;
  if (!fs::is_directory(sessions, ec)) return std::nullopt;

  // Every rollout of the day folders, in the order seen; the newest decides.
  std::vector<Rollout> rollouts;
  for (const auto& day : codex_day_folders(sessions)) {
    fs::directory_iterator it(day, ec), end;
    // A day folder that cannot be listed is skipped; the others still count.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".jsonl") continue;
      // lstat describes a symbolic link itself, not its target, so links are passed over as well.
      struct stat st {};
      // Only regular files: a FIFO or a device in their place is never opened.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      rollouts.push_back({it->path(), unix_ms_from_timespec(st.st_mtim).value_or(0)});
    }
  }
  if (rollouts.empty()) return std::nullopt;
  // Newest first; of equal times the one seen first.
  std::stable_sort(rollouts.begin(), rollouts.end(), [](const Rollout& a, const Rollout& b) { return a.ms > b.ms; });
  const Rollout& newest = rollouts.front();
  // A write time ahead of the clock counts as age 0 where the subtraction would wrap. The limit is
  // inclusive: an age of 8000 ms is still fresh, 8001 is not.
  const uint64_t age = nowMs > newest.ms ? nowMs - newest.ms : 0;
  if (age <= kCodexSessionAgeMs) {
    auto turn = agents::codex_turn_state(newest.path);
    // No turn event (or an aborted one) still means Codex is at work: it wrote the file just now.
    return session_of(target, newest,
                      turn && *turn == agents::SessionState::Success ? SessionState::Success : SessionState::Busy);
  }

  // Quiet for longer: a Codex waiting for its user writes nothing, so the
  // session stays while its process runs.
  std::vector<const RunningCodex*> ours;
  const fs::path target_folder = resolved(folder);
  for (const auto& r : running)
    if (r.configDir == target_folder) ours.push_back(&r);
  if (ours.empty()) return std::nullopt;
  size_t looked = 0;
  for (const auto& rollout : rollouts) {
    // Counts rollouts considered, including those skipped by time alone, so a long history cannot
    // stretch the round.
    if (looked++ >= kRolloutsMatched) break;
    std::optional<fs::path> cwd;
    // Remembers that the head was read even when it gave no folder, so several processes cost one
    // read per rollout.
    bool cwd_read = false;
    for (const RunningCodex* r : ours) {
      // Written since the process started, in the process's folder.
      if (rollout.ms < r->startedAtS * 1000) continue;
      if (r->cwd) {
        if (!cwd_read) {
          cwd = rollout_cwd(rollout.path);
          cwd_read = true;
        }
        if (!cwd || *cwd != *r->cwd) continue;
      }
      auto turn = agents::codex_turn_state(rollout.path);
      // Unlike the fresh case, no turn event means Idle here: the file has been quiet too long to
      // suggest work.
      SessionState state = SessionState::Idle;
      if (turn && *turn == agents::SessionState::Success) state = SessionState::Success;
      if (turn && *turn == agents::SessionState::Busy) state = SessionState::Busy;
      // Rollouts are walked newest first, so the first fit is the newest one that any of the
      // processes can have written.
      return session_of(target, rollout, state);
    }
  }
  // Processes run for this folder, but none fits a rollout looked at, so no session is shown.
  return std::nullopt;
}

}  // namespace velmor::notch
