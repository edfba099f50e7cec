/*
 * Turns registry files into a sorted session list. scan_claude_sessions lets live_entries choose
 * the entries whose process still runs, prunes the transcript memo to their session ids, then
 * settles the state of an entry from the registry or, failing that, from its transcript. Process
 * questions go to the probe as it stands, so the caller must refresh it before the scan. The memo
 * outlives the call and carries transcript knowledge from round to round.
 */
#include "notch/sessions/claude_sessions.h"

#include <algorithm>
#include <map>

#include "common/text.h"
#include "agents/agent_args.h"
#include "common/regular_file.h"
#include "agents/session_files.h"
#include "notch/state/session_summary.h"

namespace velmor::notch {

namespace fs = std::filesystem;

namespace {

SessionState notch_state_of(agents::SessionState s) {
  switch (s) {
    case agents::SessionState::Busy:
      return SessionState::Busy;
    case agents::SessionState::Waiting:
      return SessionState::Waiting;
    case agents::SessionState::Success:
      return SessionState::Success;
    case agents::SessionState::Idle:
      return SessionState::Idle;
  }
  // Reached by a value outside the enumerators. The switch has no default label, so a compiler can
  // warn when an enumerator is added.
  return SessionState::Idle;
}

// Strictly later: with equal starts the entry already kept stays. A known start beats an unknown
// one, and an unknown start never replaces anything.
bool started_later(const agents::ClaudeSessionEntry& candidate, const agents::ClaudeSessionEntry& kept) {
  return candidate.started_at_ms && (!kept.started_at_ms || *candidate.started_at_ms > *kept.started_at_ms);
}

// The registry entries whose processes run, one per session id (the latest
// start wins), then those without a session id. The folder is read in name
// order, so which of two equal entries is kept does not depend on the file
// system's listing order. None when the folder cannot be listed.
std::optional<std::vector<agents::ClaudeSessionEntry>> live_entries(const agents::ProcessProbe& probe,
                                                                    const fs::path& registry) {
  std::error_code ec;
  fs::directory_iterator it(registry, ec), end;
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, fs::path>> files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // Compares what follows the last dot, in lower case: "12.json" passes, "12.json.tmp" and
    // "12.JSON" do not.
    if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    files.emplace_back(std::move(name), it->path());
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, agents::ClaudeSessionEntry> by_id;
  std::vector<agents::ClaudeSessionEntry> without_id;
  for (const auto& [name, path] : files) {
    auto text = read_regular_file(path, kRegistryFileCap);
    // A file that is unreadable, too large or not UTF-8 is passed over alone; the other sessions
    // still show.
    if (!text || !text::valid_utf8(*text)) continue;
    auto entry = agents::read_claude_session_entry(*text);
    // Tested before the ids are compared, so a leftover file of an ended process cannot displace a
    // running one with the same session id.
    if (!entry || !claude_process_matches(probe, entry->pid, entry->started_at_ms)) continue;
    if (!entry->session_id) {
      without_id.push_back(std::move(*entry));
      continue;
    }
    auto found = by_id.find(*entry->session_id);
    if (found == by_id.end())
      by_id.emplace(*entry->session_id, std::move(*entry));
    else if (started_later(*entry, found->second))
      found->second = std::move(*entry);
  }
  std::vector<agents::ClaudeSessionEntry> out;
  out.reserve(by_id.size() + without_id.size());
  for (auto& [id, e] : by_id) out.push_back(std::move(e));
  for (auto& e : without_id) out.push_back(std::move(e));
  return out;
}

}  // namespace

bool claude_process_matches(const agents::ProcessProbe& probe, uint32_t pid, std::optional<uint64_t> startedAtMs) {
  auto info = probe.info(pid);
  if (!info) return false;
  // A process id can be reused, so a known start time must agree too; 0 means the probe does not
  // know it, and then the id alone decides. Milliseconds are cut to seconds first: 1000400900
  // becomes 1000400, which matches a process start of 1000100 (300 apart) but not 1000099 (301).
  if (startedAtMs && info->start_time != 0) {
    const uint64_t a = *startedAtMs / 1000, b = info->start_time;
    // The smaller is taken from the larger because an unsigned difference would wrap.
    return (a > b ? a - b : b - a) <= 300;
  }
  return true;
}

std::optional<std::string> claude_pty_tag(const agents::ProcessProbe& probe, uint32_t pid, const TerminalIndex& index) {
  std::vector<uint32_t> chain{pid};
  for (int step = 0; step < 8; ++step) {
    auto info = probe.info(chain.back());
    if (!info) break;
    const uint32_t parent = info->parent_pid;
    // Ids 0 and 1 are no terminal's. A parent already in the chain would make a loop, so the climb
    // ends there too.
    if (parent < 2 || parent == chain.back() || std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
  }
  // Index order decides, not nearness: with the chain 50, 40, 30 and the index (a, 30), (b, 40)
  // the answer is a, though 40 is the closer ancestor.
  for (const auto& [tag, terminal_pid] : index)
    if (std::find(chain.begin(), chain.end(), terminal_pid) != chain.end()) return tag;
  return std::nullopt;
}

std::vector<NotchSession> scan_claude_sessions(const agents::ProcessProbe& probe, const std::string& targetId,
                                               const fs::path& configDir, TranscriptMemo& memo,
                                               const TerminalIndex& index, uint64_t nowMs) {
  auto entries = live_entries(probe, configDir / "sessions");
  // Leaves before the prune, so a folder that cannot be listed for one round does not cost the
  // memo its contents.
  if (!entries) return {};

  std::vector<std::string> ids;
  for (const auto& e : *entries)
    if (e.session_id) ids.push_back(*e.session_id);
  std::sort(ids.begin(), ids.end());
  memo.prune(ids);

  const fs::path projects = configDir / "projects";
  std::vector<NotchSession> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    NotchSession s;
    s.state = notch_state_of(e.state);
    s.sinceMs = e.status_at_ms;
    // A state given by the registry wins and the transcript is not read. Otherwise the transcript
    // may say Busy or Idle; when it is undecided, the entry's own state and time stay.
    if (e.state_known) {
      s.waitingFor = e.waiting_for;
    } else if (e.session_id) {
      // read_claude_transcripts refuses an id that is not a UUID: it names a file.
      auto answer = read_claude_transcripts(memo, projects, *e.session_id, e.cwd, nowMs);
      if (answer.verdict != TurnVerdict::Undecided) {
        s.state = answer.verdict == TurnVerdict::Working ? SessionState::Busy : SessionState::Idle;
        s.sinceMs = answer.sinceMs;
      }
    }
    // Built from the process id because an entry may lack a session id; target "t1" and process
    // 4242 give "t1.4242".
    s.id = targetId + "." + std::to_string(e.pid);
    s.profileId = targetId;
    s.name = e.name;
    s.detail = e.surface;
    s.pid = e.pid;
    s.cwd = e.cwd;
    // Stays empty when no known terminal is an ancestor; focus_notch_session then answers false
    // for this session.
    s.ptyTag = claude_pty_tag(probe, e.pid, index);
    out.push_back(std::move(s));
  }
  sort_sessions(out);
  return out;
}

}  // namespace velmor::notch
