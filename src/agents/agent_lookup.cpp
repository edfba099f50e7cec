/*
 * Finds the session a terminal's agent is running by joining the process table with session files
 * on disk. The terminal's process ids are narrowed to recognised agents, and their environment and
 * command line lead to a config folder, where a file has to agree with the process before it
 * counts. Claude Code's file is found by process id, while Codex's is searched for by time and
 * working folder. Among processes with a matching file, the one nearest the terminal's root wins.
 * The probe has to be refreshed before the lookup, since parents and start times come from its
 * snapshot.
 */
#include "agents/agent_lookup.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sys/stat.h>

#include "common/text.h"
#include "agents/agent_args.h"
#include "common/regular_file.h"
#include "agents/session_files.h"
#include "common/paths.h"

namespace velmor::agents {

namespace fs = std::filesystem;

namespace {

// Text made only of white space comes back empty, which lets agent_config_dir treat a variable set
// to blanks as if it were not set.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Whole seconds, to be comparable with a process's start time; the fraction is dropped.
std::optional<int64_t> mtime_seconds(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// A folder's entries (name, path), names in descending byte order; an
// unreadable folder gives none.
std::vector<std::pair<std::string, fs::path>> sorted_listing(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  // A failing increment turns the iterator into the end iterator, so the loop stops there and the
  // entries read so far are kept.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.emplace_back(it->path().filename().string(), it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

AgentSession base_session(std::string_view agent, const AgentConfig& cfg, const ProcessDetails& d) {
  AgentSession s;
  s.agent = std::string(agent);
  // The folder is recorded only when the environment named it; an absent config_dir therefore
  // means the agent's default folder was used.
  if (cfg.from_env) s.config_dir = cfg.config_dir;
  s.profile_name = cfg.profile_name;
  s.args =
      split_agent_args(agent_arguments(d.cmd), agent == kClaudeCode ? claude_option_table() : codex_option_table());
  return s;
}

std::optional<AgentSessionMatch> claude_match(const ProcessProbe& probe, uint32_t pid, uint64_t start,
                                              const ProcessDetails& d, const fs::path& home) {
  auto cfg = agent_config_dir(d, kClaudeCode, home);
  if (!cfg) return std::nullopt;
  fs::path file = fs::path(cfg->config_dir) / "sessions" / (std::to_string(pid) + ".json");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the file's place is refused, as is a file
  // above 64 KiB.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
  auto text = read_regular_file(file, 65536);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto f = read_claude_session_file(*text);
  if (!f) return std::nullopt;
  // The process id, kind and start time are checked only when the file has them; a missing one
  // does not rule the file out. The session id is different: without a valid one there is no
  // match.
  if (f->pid && *f->pid != pid) return std::nullopt;
  if (f->kind && *f->kind != "interactive") return std::nullopt;
  // Guards against a file left by an earlier process with the same id. The file's time is in
  // milliseconds and gets 5 seconds of slack: for a process started at second 1000, 994000 gives
  // 999 and is refused, while 995000 gives 1000 and passes.
  if (f->started_at && *f->started_at / 1000 + 5 < start) return std::nullopt;
  if (!f->session_id || !is_uuid(*f->session_id)) return std::nullopt;
  AgentSessionMatch m;
  m.agent = std::string(kClaudeCode);
  m.session_file = file;
  m.session = base_session(kClaudeCode, *cfg, d);
  m.session.session_id = *f->session_id;
  if (f->cwd && is_plain_text_value(*f->cwd))
    m.session.cwd = *f->cwd;
  else
    m.session.cwd = probe.cwd(pid);
  return m;
}

// Codex files carry no process id, so the match is indirect: the file was written since the
// process started, its first record names the same working folder, and it is the latest such file.
std::optional<AgentSessionMatch> codex_match(const ProcessProbe& probe, uint32_t pid, uint64_t start,
                                             const ProcessDetails& d, const fs::path& home) {
  auto cfg = agent_config_dir(d, kCodex, home);
  if (!cfg) return std::nullopt;
  auto cwd_text = probe.cwd(pid);
  if (!cwd_text) return std::nullopt;
  // Both this folder and the one in the record are resolved before they are compared, so two
  // spellings of one folder through links still agree.
  auto cwd = canonical_of(*cwd_text);
  if (!cwd) return std::nullopt;

  std::optional<fs::path> best;
  int64_t best_time = 0;
  std::string best_uuid;
  std::vector<fs::path> stack{fs::path(cfg->config_dir) / "sessions"};
  // Counts entries over the whole walk, folders and unrelated files included. Entry 4097 ends the
  // search, and the best file found until then is still used.
  size_t looked = 0;
  bool full = false;
  while (!stack.empty() && !full) {
    fs::path dir = stack.back();
    stack.pop_back();
    // The listing is taken whole and sorted by name, newest date first: the
    // file system yields entries in hash order, and with a long history the
    // entry cap would otherwise be spent on old folders before today's.
    auto entries = sorted_listing(dir);
    std::vector<fs::path> folders;
    for (const auto& [name, path] : entries) {
      if (++looked > 4096) {
        full = true;
        break;
      }
      std::error_code sec;
      // The status is of the entry itself, so links are neither entered nor read, and a link back
      // to a parent folder cannot make the walk loop.
      auto status = fs::symlink_status(path, sec);
      if (sec) continue;
      if (fs::is_directory(status)) {
        folders.push_back(path);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      auto uuid = rollout_file_uuid(name);
      if (!uuid) continue;
      auto mtime = mtime_seconds(path);
      // A file last written before the process started cannot be its session. The negative test
      // has to come before the cast, which would turn -1 into a huge number that passes.
      if (!mtime || *mtime < 0 || static_cast<uint64_t>(*mtime) < start) continue;
      auto head = read_regular_head(path, 65536);
      if (!head) continue;
      auto nl = head->find('\n');
      // The first line is the record wanted. Without a newline in the 64 KiB read, the whole piece
      // is handed to the parser.
      std::string_view line(head->data(), nl == std::string::npos ? head->size() : nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto rec = read_codex_record(line);
      if (!rec || rec->type != "session_meta") continue;
      // An id in the record has to be the one in the file name, letter case aside; a record
      // without an id relies on the name alone.
      if (rec->payload.id && (!is_uuid(*rec->payload.id) || lower_ascii(*rec->payload.id) != lower_ascii(*uuid)))
        continue;
      auto meta_cwd = canonical_of(rec->payload.cwd);
      if (!meta_cwd || *meta_cwd != *cwd) continue;
      // Strictly newer, so on equal times the file met first stays: with times 100, 120, 120 the
      // second is kept.
      if (!best || *mtime > best_time) {
        best = path;
        best_time = *mtime;
        best_uuid = lower_ascii(*uuid);
      }
    }
    // Pushed oldest first so that the newest folder is taken next.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(*it);
  }
  if (!best) return std::nullopt;
  AgentSessionMatch m;
  m.agent = std::string(kCodex);
  m.session_file = *best;
  m.session = base_session(kCodex, *cfg, d);
  m.session.session_id = best_uuid;
  m.session.cwd = display_path(*cwd);
  return m;
}

}  // namespace

std::optional<AgentConfig> agent_config_dir(const ProcessDetails& details, std::string_view agent,
                                            const fs::path& home) {
  const char *folder_var, *profile_var, *default_name;
  if (agent == kClaudeCode) {
    folder_var = "CLAUDE_CONFIG_DIR", profile_var = "CLAUDE_PROFILE", default_name = ".claude";
  } else if (agent == kCodex) {
    folder_var = "CODEX_HOME", profile_var = "CODEX_PROFILE", default_name = ".codex";
  } else {
    return std::nullopt;
  }
  AgentConfig c;
  fs::path folder;
  auto it = details.env.find(folder_var);
  if (it != details.env.end() && !trim(it->second).empty()) {
    folder = trim(it->second);
    c.from_env = true;
  } else {
    folder = home / default_name;
  }
  // A folder that does not exist cannot be resolved and stays as given, so a config is still
  // returned for it.
  if (auto canon = canonical_of(folder)) folder = *canon;
  c.config_dir = display_path(folder);
  c.slug = profile_slug(folder);
  auto p = details.env.find(profile_var);
  if (p != details.env.end() && !trim(p->second).empty()) c.profile_name = trim(p->second);
  return c;
}

// Agents without a session file drop out before depths are compared, so an outer agent with no
// match does not hide an inner one that has it.
std::optional<AgentSessionMatch> agent_session_of_terminal(const ProcessProbe& probe, uint32_t root,
                                                           const std::vector<uint32_t>& pids,
                                                           ProcessDetailsCache& cache, const fs::path& home) {
  std::map<uint32_t, uint32_t> parents;
  std::vector<ProcessInfo> candidates;
  for (uint32_t pid : pids) {
    auto info = probe.info(pid);
    if (!info) continue;
    parents[pid] = info->parent_pid;
    if (pid != root) candidates.push_back(std::move(*info));
  }
  std::optional<AgentSessionMatch> best;
  int best_depth = 0;
  for (const auto& candidate : candidates) {
    const uint32_t pid = candidate.pid;
    const uint64_t start = candidate.start_time;
    auto details = cached_process_details(cache, probe, candidate);
    if (!details) continue;
    auto agent = detect_agent_process(*details);
    if (!agent) continue;
    std::optional<AgentSessionMatch> m;
    if (*agent == kClaudeCode)
      m = claude_match(probe, pid, start, *details, home);
    else if (*agent == kCodex)
      m = codex_match(probe, pid, start, *details, home);
    if (!m) continue;
    // Counts the steps up to the root. With root 10, 20 below it and 30 below 20, process 30 gets
    // depth 2 and 20 gets 1, so 20 wins. A chain that leaves the known ids or runs in a circle
    // gets 1024: it loses to properly linked processes but can still win alone.
    int depth = 0;
    uint32_t at = pid;
    while (at != root) {
      auto it = parents.find(at);
      if (it == parents.end() || ++depth >= 1024) {
        depth = 1024;
        break;
      }
      at = it->second;
    }
    // On equal depth the process that comes earlier in `pids` is kept.
    if (!best || depth < best_depth) {
      best = std::move(m);
      best_depth = depth;
    }
  }
  return best;
}

std::optional<AgentSessionMatch> agent_session_of_terminal(uint32_t root, const std::vector<uint32_t>& pids,
                                                           ProcessDetailsCache& cache, const fs::path& home) {
  // One refresh serves the whole lookup: the table only changes through refreshes.
  auto probe = shared_process_probe();
  probe->refresh();
  return agent_session_of_terminal(*probe, root, pids, cache, home);
}

}  // namespace velmor::agents
