/*
 * Answers questions about processes from a shared table snapshot, loading details such as the
 * executable or working folder when a question needs them. Queries take the table's lock and
 * return copies, so results stay usable after it is released. Processes below a shell are gathered
 * in two ways, by following child links and by membership of the job's session, and the two sets
 * are merged. The snapshot does not renew itself in the queries, so callers refresh first when
 * they need the current processes.
 */
#include "agents/process_probe.h"

#include <algorithm>
#include <unordered_set>

#include "platform/process/jobs.h"
#include "common/paths.h"

namespace velmor::agents {

namespace {

std::string file_name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Needs the record's details loaded first; with an empty executable path the short name is used.
std::string display_name_of(const ProcessRecord& r) {
  if (!r.exe.empty()) {
    auto f = file_name_of(r.exe);
    if (!f.empty()) return f;
  }
  return r.name;
}

// Depth-first walk of the children below `pid` (the table lock held).
std::vector<uint32_t> walk_descendants(const ProcessTable& t, uint32_t pid) {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  std::vector<std::pair<uint32_t, int>> stack{{pid, 0}};
  while (!stack.empty()) {
    auto [p, depth] = stack.back();
    stack.pop_back();
    // The start has depth 0. A child at depth 16 is still listed, but when its turn comes it is
    // skipped and its own children are not visited.
    if (depth > kDescendantDepth) continue;
    auto it = t.children.find(p);
    if (it == t.children.end()) continue;
    for (uint32_t child : it->second) {
      if (out.size() >= kDescendantCap) return out;
      // Skipping the start and ids already seen keeps the walk finite and the list free of
      // duplicates even if the child links form a circle.
      if (child == pid || !seen.insert(child).second) continue;
      out.push_back(child);
      stack.emplace_back(child, depth + 1);
    }
  }
  return out;
}

// The live members of a job's session in the snapshot (the table lock held).
std::vector<uint32_t> job_members(const ProcessTable& t, std::optional<int32_t> session) {
  std::vector<uint32_t> out;
  if (!session || *session <= 0) return out;
  for (const auto& [pid, r] : t.procs)
    if (r.session == *session && r.state() != ProcessState::Exited) out.push_back(pid);
  std::sort(out.begin(), out.end());
  // Cut after sorting, so the lowest ids are the ones kept whatever order the table has.
  if (out.size() > 1024) out.resize(1024);
  return out;
}

void sort_unique(std::vector<uint32_t>& v) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::map<std::string, std::string> agent_variables(const std::vector<std::string>& env) {
  static const char* const kNames[] = {"CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE", "CODEX_HOME", "CODEX_PROFILE"};
  std::map<std::string, std::string> out;
  size_t looked = 0;
  for (const auto& entry : env) {
    if (++looked > 4096) break;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    // The value is everything after the first "=", so "CODEX_HOME=/a=b" gives "/a=b". Assignment
    // lets a later entry replace an earlier one.
    for (const char* n : kNames)
      if (name == n) out[n] = entry.substr(eq + 1);
  }
  return out;
}

std::optional<int32_t> registered_job_session(uint32_t pid) {
  auto& reg = process::job_registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.jobs.find(pid);
  if (it == reg.jobs.end()) return std::nullopt;
  auto job = it->second.lock();
  // The registry does not keep jobs alive; an entry whose job is gone is removed here, while the
  // registry's lock is still held.
  if (!job) {
    reg.jobs.erase(it);
    return std::nullopt;
  }
  return static_cast<int32_t>(job->session());
}

TableProbe::TableProbe(std::shared_ptr<ProcessTable> table, JobSession jobs)
    : table_(std::move(table)), jobs_(std::move(jobs)) {
  if (!jobs_) jobs_ = registered_job_session;
}

void TableProbe::refresh() { table_->refresh(); }
// The rounds that use this look at which processes there are and who they are
// (parent, start, name), which only a start or an end changes, and the table
// sees every one. The figures that age meanwhile (CPU time, memory, state) are
// the terminal metrics', which take a full refresh of their own. The age limit
// is a backstop: a walk every 5 s was most of the idle program's /proc reading.
void TableProbe::refresh_if_changed() { table_->refresh_if_changed(std::chrono::seconds(30)); }

std::vector<uint32_t> TableProbe::children(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->children.find(pid);
  return it == table_->children.end() ? std::vector<uint32_t>{} : it->second;
}

std::optional<ProcessUsage> TableProbe::usage(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  const auto& r = it->second;
  ProcessUsage u;
  // Milliseconds to nanoseconds, so 1500 becomes 1500000000. A figure whose product would not fit
  // in 64 bits is set to the maximum instead of wrapping round to a small one.
  u.cpu_time_ns = r.cpu_ms > UINT64_MAX / 1000000 ? UINT64_MAX : r.cpu_ms * 1000000;
  u.memory_bytes = table_->memory_now(r);
  return u;
}

std::optional<ProcessInfo> TableProbe::info(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  auto& r = it->second;
  // Has to come before the name and executable are read, as the record may not have them yet. This
  // changes the table although the method is const.
  table_->load_details(r);
  ProcessInfo i;
  i.name = r.name;
  i.display_name = display_name_of(r);
  i.start_time = r.start_time;
  i.pid = r.pid;
  i.parent_pid = r.parent.value_or(0);
  i.state = r.state();
  return i;
}

std::optional<std::string> TableProbe::name(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  table_->load_details(it->second);
  return display_name_of(it->second);
}

std::optional<std::string> TableProbe::exe(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  table_->load_details(it->second);
  if (it->second.exe.empty()) return std::nullopt;
  return it->second.exe;
}

std::optional<std::string> TableProbe::cwd(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  table_->load_cwd(it->second);
  if (it->second.cwd.empty()) return std::nullopt;
  return display_path(it->second.cwd);
}

std::optional<std::string> TableProbe::current_cwd(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  // Clearing the flag makes load_cwd read the folder again; later cwd() calls then see the new
  // value too.
  it->second.cwd_read = false;
  table_->load_cwd(it->second);
  if (it->second.cwd.empty()) return std::nullopt;
  return display_path(it->second.cwd);
}

std::optional<ProcessDetails> TableProbe::agent_env(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  auto it = table_->procs.find(pid);
  if (it == table_->procs.end()) return std::nullopt;
  auto& r = it->second;
  table_->load_details(r);
  // With neither an executable nor a command line there is nothing to recognise, so this counts as
  // no details rather than as an empty set.
  if (r.exe.empty() && r.cmd.empty()) return std::nullopt;
  ProcessDetails d;
  d.exe = r.exe;
  d.cmd = r.cmd;
  d.env = agent_variables(r.env);
  return d;
}

std::optional<uint32_t> TableProbe::foreground(uint32_t pid) const {
  std::lock_guard lk(table_->mu);
  const auto& procs = table_->procs;
  auto shell = procs.find(pid);
  std::vector<uint32_t> ids = walk_descendants(*table_, pid);
  for (uint32_t j : job_members(*table_, jobs_(pid))) ids.push_back(j);
  sort_unique(ids);

  // With a terminal, only its foreground process group counts; the shell's own
  // group in the foreground means the shell is at its prompt.
  std::optional<int32_t> group;
  if (shell != procs.end() && shell->second.tpgid > 0) {
    // For a shell in group 100, a foreground group of 100 gives none, while 205 limits the search
    // to processes of group 205. Without a terminal `group` stays unset and all live processes
    // found below the shell count.
    if (shell->second.tpgid == shell->second.pgrp) return std::nullopt;
    group = shell->second.tpgid;
  }
  // These pointers lead into the table and hold only while its lock is held; the method returns a
  // plain id.
  std::vector<const ProcessRecord*> cands;
  for (uint32_t id : ids) {
    if (id == pid) continue;
    auto it = procs.find(id);
    if (it == procs.end() || it->second.state() == ProcessState::Exited) continue;
    if (group && it->second.pgrp != *group) continue;
    cands.push_back(&it->second);
  }
  // Parents are taken from the candidates alone, so a process drops out only when one of its
  // children is a candidate too. With make and its compiler both in the group, the compiler
  // remains.
  std::unordered_set<uint32_t> parents;
  for (auto* c : cands)
    if (c->parent) parents.insert(*c->parent);
  const ProcessRecord* best = nullptr;
  for (auto* c : cands) {
    if (parents.count(c->pid)) continue;
    // On equal start ticks the higher id wins, which makes the answer independent of the order of
    // the candidates.
    if (!best || c->start_ticks > best->start_ticks || (c->start_ticks == best->start_ticks && c->pid > best->pid))
      best = c;
  }
  if (!best) return std::nullopt;
  return best->pid;
}

std::vector<uint32_t> TableProbe::descendants(uint32_t pid) const {
  const auto session = jobs_(pid);
  std::vector<uint32_t> out;
  {
    std::lock_guard lk(table_->mu);
    out = walk_descendants(*table_, pid);
    for (uint32_t j : job_members(*table_, session))
      if (j != pid) out.push_back(j);
  }
  // A process can be both a descendant and a job member, so duplicates are removed before the cap;
  // above 512 the lowest ids are kept.
  sort_unique(out);
  if (out.size() > kDescendantCap) out.resize(kDescendantCap);
  return out;
}

std::shared_ptr<ProcessTable> shared_process_table() {
  // Initialisation of a function's static runs once even with several threads, so no caller gets
  // the table before its first refresh is done.
  static std::shared_ptr<ProcessTable> table = [] {
    auto t = std::make_shared<ProcessTable>();
    t->refresh();
    return t;
  }();
  return table;
}

std::shared_ptr<ProcessProbe> shared_process_probe() {
  static std::shared_ptr<ProcessProbe> probe = std::make_shared<TableProbe>(shared_process_table());
  return probe;
}

std::optional<std::string> cwd_of_process(uint32_t pid) {
  auto probe = shared_process_probe();
  probe->refresh();
  return probe->cwd(pid);
}

}  // namespace velmor::agents
