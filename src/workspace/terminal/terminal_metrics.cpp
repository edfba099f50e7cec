/*
 * Takes one reading of every listed terminal and turns a reading into JSON. A collection refreshes
 * the process probe, copies a few fields of each entry under the table's lock, then does the
 * process work on those copies with that lock released. The CPU samples, the process details and
 * the Codex folders live in the manager's shared metrics state, so a reading builds on the one
 * before it and discards what belongs to processes it no longer saw. Two collections at once take
 * turns on that state.
 */
#include "workspace/terminal/terminal_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "agents/agent_lookup.h"
#include "agents/session_files.h"
#include "common/paths.h"

namespace velmor::terminal {

namespace {

using nlohmann::ordered_json;

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The shortest decimal that reads back as the same float, as a JSON number.
ordered_json float_json(float f) {
  // Widening 0.1f straight to double would print as 0.10000000149011612; going through the text
  // "0.1" gives the double 0.1.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return ordered_json(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

// What is copied out of a table entry under the lock; candidate is filled in afterwards, outside
// it.
struct Snapshot {
  uint32_t id = 0;
  std::string tag;
  std::optional<uint32_t> pid;
  std::optional<uint32_t> candidate;
  std::optional<SteadyClock::time_point> last_output;
};

// The last path component of the first argument, cut at either kind of slash: "/usr/bin/node"
// gives "node". A first argument that ends in a slash is kept whole, and an empty one, or missing
// details, falls back to the process name.
std::string command_of(const std::optional<agents::ProcessDetails>& d, const std::string& name) {
  if (!d || d->cmd.empty()) return name;
  const std::string& first = d->cmd.front();
  auto cut = first.find_last_of("/\\");
  std::string rest = cut == std::string::npos ? first : first.substr(cut + 1);
  if (cut != std::string::npos && rest.empty()) rest = first;
  return rest.empty() ? name : rest;
}

// Gives nothing when the session file cannot be read or its state is not known, and the reading
// then carries no turn at all.
std::optional<AgentTurn> agent_turn_of(const agents::AgentSessionMatch& match) {
  AgentTurn turn;
  if (match.agent == agents::kCodex) {
    struct stat st {};
    // A time before 1970 is refused because the unsigned casts below would turn it into a huge
    // number.
    if (::stat(match.session_file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    // The file's modification time in milliseconds: 12 s and 345678901 ns give 12345.
    turn.since_ms =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    auto s = agents::codex_turn_state(match.session_file);
    // No readable state counts as idle, and a state other than Busy as done.
    turn.state = !s ? "idle" : *s == agents::SessionState::Busy ? "busy" : "done";
    return turn;
  }
  std::string text;
  if (!read_file(match.session_file, text, 65536)) return std::nullopt;
  auto entry = agents::read_claude_session_entry(text);
  if (!entry || !entry->state_known) return std::nullopt;
  switch (entry->state) {
    case agents::SessionState::Waiting:
      turn.state = "waiting";
      break;
    case agents::SessionState::Busy:
      turn.state = "busy";
      break;
    default:
      // Done needs a status change later than the start: started at 1000, a status at 1500 is
      // done, while one at 1000, or an entry with no start time, is idle.
      turn.state = entry->started_at_ms && entry->status_at_ms > *entry->started_at_ms ? "done" : "idle";
      break;
  }
  turn.since_ms = entry->status_at_ms;
  turn.waiting_for = entry->waiting_for;
  return turn;
}

}  // namespace

nlohmann::ordered_json serialize_terminal_metrics(const TerminalMetrics& t) {
  ordered_json j;
  j["id"] = t.id;
  j["tag"] = t.tag;
  j["pid"] = t.pid ? ordered_json(*t.pid) : ordered_json(nullptr);
  j["available"] = t.available;
  // JSON has no infinity or NaN, so such a share is written as null.
  j["cpuPercent"] = t.cpu_percent && std::isfinite(*t.cpu_percent) ? float_json(*t.cpu_percent) : ordered_json(nullptr);
  j["memoryBytes"] = t.memory_bytes ? ordered_json(*t.memory_bytes) : ordered_json(nullptr);
  j["processes"] = t.processes;
  if (t.foreground) {
    const auto& f = *t.foreground;
    ordered_json fg;
    fg["pid"] = f.pid;
    fg["name"] = f.name;
    fg["command"] = f.command;
    fg["agent"] = opt(f.agent);
    fg["stopped"] = f.stopped;
    fg["cwd"] = opt(f.cwd);
    fg["configDir"] = opt(f.config_dir);
    fg["profile"] = opt(f.profile);
    fg["profileName"] = opt(f.profile_name);
    j["foreground"] = std::move(fg);
  } else {
    j["foreground"] = nullptr;
  }
  j["agent"] = opt(t.agent);
  j["agentProfile"] = opt(t.agent_profile);
  j["agentConfigDir"] = opt(t.agent_config_dir);
  j["agentProfileName"] = opt(t.agent_profile_name);
  j["shellCwd"] = opt(t.shell_cwd);
  // The turn, its waitingFor and the output age are left out when absent, unlike the fields above,
  // which stay present as null.
  if (t.agent_turn) {
    ordered_json turn;
    turn["state"] = t.agent_turn->state;
    turn["sinceMs"] = t.agent_turn->since_ms;
    if (t.agent_turn->waiting_for) turn["waitingFor"] = *t.agent_turn->waiting_for;
    j["agentTurn"] = std::move(turn);
  }
  if (t.output_age_ms) j["outputAgeMs"] = *t.output_age_ms;
  return j;
}

std::vector<TerminalMetrics> pty_metrics_collect(const TerminalManager& m) {
  auto& probe = *m.probe;
  probe.refresh();
  std::vector<Snapshot> snaps;
  // This runs under the table's lock, so it only copies; the slower process lookups wait until the
  // loop is over.
  m.for_each_terminal([&](TerminalEntry& e) {
    Snapshot s{e.info.id, e.info.tag, e.info.pid, std::nullopt, std::nullopt};
    if (e.output) s.last_output = e.output->last_output();
    snaps.push_back(std::move(s));
  });
  for (auto& s : snaps)
    if (s.pid) s.candidate = probe.foreground(*s.pid);
  // One moment serves the whole reading, so all samples stored by this call carry the same time.
  const auto now = SteadyClock::now();
  auto& ms = *m.metrics;
  std::vector<TerminalMetrics> out;
  std::set<uint32_t> seen;
  std::vector<std::filesystem::path> codex;
  {
    // Both locks are held until the end of the block, so other users of the details cache wait for
    // the whole reading. The order is CPU, details, then Codex folders; code taking more than one
    // of them must keep it to avoid a deadlock.
    std::lock_guard cpu_lk(ms.cpu_mu);
    std::lock_guard details_lk(ms.details_mu);
    auto& cache = ms.process_details;
    for (const auto& s : snaps) {
      TerminalMetrics t;
      t.id = s.id;
      t.tag = s.tag;
      t.pid = s.pid;
      if (s.last_output) {
        auto age = now - *s.last_output;
        t.output_age_ms =
            age.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count())
                            : 0;
      }
      // A terminal without a process id is still reported, with zero processes and not available.
      if (!s.pid) {
        out.push_back(std::move(t));
        continue;
      }
      const uint32_t shell = *s.pid;
      // The shell comes first, which matters to the agent search below, since that stops at its
      // first hit.
      std::vector<uint32_t> list{shell};
      for (uint32_t d : probe.descendants(shell)) list.push_back(d);
      t.processes = static_cast<uint32_t>(list.size());
      seen.insert(list.begin(), list.end());

      double cpu = 0;
      uint64_t memory = 0;
      for (uint32_t id : list) {
        auto u = probe.usage(id);
        // A process whose usage cannot be read adds nothing to the sums but still counts in
        // processes.
        if (!u) continue;
        t.available = true;
        memory = memory > UINT64_MAX - u->memory_bytes ? UINT64_MAX : memory + u->memory_bytes;
        auto it = ms.cpu_samples.find(id);
        // A share needs an earlier sample, so a process seen for the first time only leaves one
        // for the next call. The time test keeps the span above zero, also when another call
        // stored a later sample while this one waited for the lock.
        if (it != ms.cpu_samples.end() && now > it->second.taken_at) {
          // A counter lower than the stored one, as after a reused process id, counts as no time
          // spent instead of wrapping around.
          double spent = u->cpu_time_ns > it->second.cpu_time_ns ? double(u->cpu_time_ns - it->second.cpu_time_ns) : 0;
          double span = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second.taken_at).count());
          // 500 ms of CPU time over 2 s adds 25. The sum covers the whole process tree and may
          // pass 100 when several cores are busy.
          cpu += spent / span * 100.0;
          // Only marks that some process had an earlier sample; the sum replaces it after the
          // loop. Without the mark the share stays absent, which is different from zero.
          t.cpu_percent = 0.0f;
        }
        ms.cpu_samples[id] = CpuSample{u->cpu_time_ns, now};
      }
      if (t.cpu_percent) t.cpu_percent = static_cast<float>(cpu);
      if (t.available) t.memory_bytes = memory;

      // The first process recognised as an agent speaks for the terminal. Its folder and profile
      // are looked up from the process found by the child search, not directly from the one
      // recognised here.
      for (uint32_t id : list) {
        auto info = probe.info(id);
        if (!info) continue;
        auto details = agents::cached_process_details(cache, probe, *info);
        if (!details) continue;
        auto name = agents::detect_agent_process(*details);
        if (!name) continue;
        t.agent = *name;
        auto runner = agents::find_agent_in_children(probe, id, *details, *name, cache);
        if (auto cfg = agents::agent_config_dir(runner, *name, m.home)) {
          t.agent_config_dir = cfg->config_dir;
          t.agent_profile = cfg->slug;
          t.agent_profile_name = cfg->profile_name;
        }
        break;
      }

      // A shell in the foreground of its own terminal is not reported as a foreground process, nor
      // is a candidate outside the shell's process tree.
      if (s.candidate && *s.candidate != shell && std::find(list.begin(), list.end(), *s.candidate) != list.end()) {
        const uint32_t fid = *s.candidate;
        auto info = probe.info(fid);
        if (info && info->state != agents::ProcessState::Exited) {
          ForegroundProcess f;
          f.pid = fid;
          auto details = agents::cached_process_details(cache, probe, *info);
          if (details) {
            f.agent = agents::detect_agent_process(*details);
            if (f.agent) {
              auto runner = agents::find_agent_in_children(probe, fid, *details, *f.agent, cache);
              if (auto cfg = agents::agent_config_dir(runner, *f.agent, m.home)) {
                f.config_dir = cfg->config_dir;
                f.profile = cfg->slug;
                f.profile_name = cfg->profile_name;
              }
            }
          }
          f.name = probe.name(fid).value_or(info->name);
          f.command = command_of(details, f.name);
          f.cwd = probe.cwd(fid);
          f.stopped = info->state == agents::ProcessState::Stopped;
          // The foreground agent need not be the one found first above, so its folder is collected
          // separately; duplicates go at the end.
          if (f.agent == agents::kCodex && f.config_dir) codex.emplace_back(*f.config_dir);
          t.foreground = std::move(f);
        }
      }
      if (t.agent == agents::kCodex && t.agent_config_dir) codex.emplace_back(*t.agent_config_dir);

      if (t.agent) {
        if (auto match = agents::agent_session_of_terminal(shell, list, cache, m.home))
          t.agent_turn = agent_turn_of(*match);
      }
      t.shell_cwd = probe.current_cwd(shell);
      out.push_back(std::move(t));
    }
    // Without this the samples would grow with every process ever seen, and a reused id would be
    // measured against a dead process.
    for (auto it = ms.cpu_samples.begin(); it != ms.cpu_samples.end();)
      it = seen.count(it->first) ? std::next(it) : ms.cpu_samples.erase(it);
    for (auto it = cache.begin(); it != cache.end();) it = seen.count(it->first) ? std::next(it) : cache.erase(it);
    sort_paths(codex);
    // std::unique removes only neighbours, so it relies on the sort just before.
    codex.erase(std::unique(codex.begin(), codex.end(), [](const auto& a, const auto& b) { return a.compare(b) == 0; }),
                codex.end());
    std::lock_guard codex_lk(ms.codex_mu);
    ms.codex_homes = std::move(codex);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace velmor::terminal
