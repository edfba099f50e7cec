#include "agents/process_table.h"

#include "platform/process/task_mark.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "common/paths.h"

namespace velmor::agents {

namespace {

// Reads at most `limit` bytes of a (usually /proc) file; false when it cannot be opened or read.
bool read_small(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

std::string read_link(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool parse_u64(const char*& p, uint64_t& out) {
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (errno != 0) return false;
  out = v;
  p = end;
  return true;
}

bool parse_i64(const char*& p, int64_t& out) {
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &end, 10);
  if (end == p || errno != 0) return false;
  out = v;
  p = end;
  return true;
}

uint64_t read_boot_time(const std::filesystem::path& root) {
  std::string text;
  if (!read_small((root / "stat").string(), text, 1 << 20)) return 0;
  auto pos = text.find("\nbtime ");
  if (pos == std::string::npos) return 0;
  return std::strtoull(text.c_str() + pos + 7, nullptr, 10);
}

}  // namespace

ProcessState ProcessRecord::state() const {
  switch (status) {
    case 'R':
      return ProcessState::Running;
    case 'S':
    case 'I':
      return ProcessState::Sleeping;
    case 'T':
      return ProcessState::Stopped;
    case 'Z':
    case 'X':
    case 'x':
      return ProcessState::Exited;
    default:
      return ProcessState::Other;
  }
}

std::vector<std::string> split_nul_block(const std::string& block, size_t cap) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < block.size() && out.size() < cap) {
    size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    out.push_back(text::lossy_utf8(std::string_view(block).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool parse_proc_stat(const std::string& text, uint64_t boot_time, long ticks_per_second, uint64_t page_size,
                     ProcessRecord& r) {
  // "pid (comm) S ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  //  utime stime cutime cstime priority nice threads itreal starttime vsize rss ..."
  // The name may itself hold blanks and parentheses: it ends at the last ')'.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size()) return false;
  r.name = text::lossy_utf8(std::string_view(text).substr(open + 1, close - open - 1));
  const char* p = text.c_str() + close + 2;
  r.status = *p++;
  int64_t ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  if (!parse_i64(p, ppid) || !parse_i64(p, pgrp) || !parse_i64(p, session) || !parse_i64(p, tty) ||
      !parse_i64(p, tpgid))
    return false;
  uint64_t skip = 0;
  for (int i = 0; i < 5; ++i)  // flags, minflt, cminflt, majflt, cmajflt
    if (!parse_u64(p, skip)) return false;
  uint64_t utime = 0, stime = 0;
  if (!parse_u64(p, utime) || !parse_u64(p, stime)) return false;
  int64_t ignored = 0;
  for (int i = 0; i < 6; ++i)  // cutime, cstime, priority, nice, threads, itrealvalue
    if (!parse_i64(p, ignored)) return false;
  uint64_t start = 0, vsize = 0;
  int64_t rss = 0;
  if (!parse_u64(p, start) || !parse_u64(p, vsize) || !parse_i64(p, rss)) return false;
  const uint64_t tps = ticks_per_second > 0 ? static_cast<uint64_t>(ticks_per_second) : 100;
  r.parent = ppid > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(ppid)) : std::nullopt;
  r.pgrp = static_cast<int32_t>(pgrp);
  r.session = static_cast<int32_t>(session);
  r.tpgid = static_cast<int32_t>(tpgid);
  r.cpu_ms = (utime + stime) * 1000 / tps;
  r.start_ticks = start;
  r.start_time = boot_time + start / tps;
  r.rss_bytes = rss > 0 ? static_cast<uint64_t>(rss) * page_size : 0;
  return true;
}

ProcessTable::ProcessTable(std::filesystem::path proc_root) : root_(std::move(proc_root)) {
  boot_time_ = read_boot_time(root_);
  long t = ::sysconf(_SC_CLK_TCK);
  if (t > 0) ticks_per_second_ = t;
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps > 0) page_size_ = static_cast<uint64_t>(ps);
}

void ProcessTable::refresh_if_changed(std::chrono::steady_clock::duration max_age) {
  std::string tasks = process::task_mark(root_.string());
  bool young = false;
  {
    std::lock_guard lk(refreshed_mu_);
    young = std::chrono::steady_clock::now() - refreshed_at_ < max_age;
    if (!tasks.empty() && tasks == refreshed_tasks_ && young) return;
  }
  std::vector<uint32_t> ids = process::process_ids(root_.string());
  if (young && !tasks.empty() && !ids.empty()) {
    // The mark also moves for every thread that starts or ends (a browser
    // nearby makes that several times a second); the same processes listed
    // means none started or ended, and the snapshot stands.
    {
      std::lock_guard lk(refreshed_mu_);
      if (ids == refreshed_ids_) {
        refreshed_tasks_ = std::move(tasks);
        return;
      }
    }
    if (refresh_partly(tasks, ids)) return;
  }
  refresh_from(std::move(tasks), std::move(ids));
}

bool ProcessTable::read_record(const std::string& base, uint32_t pid, std::string& text, ProcessRecord& r) const {
  if (!read_small(base + std::to_string(pid) + "/stat", text, 4096)) return false;
  r.pid = pid;
  return parse_proc_stat(text, boot_time_, ticks_per_second_, page_size_, r);
}

bool ProcessTable::refresh_partly(std::string& tasks, const std::vector<uint32_t>& ids) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<uint32_t> before;
  {
    std::lock_guard lk(refreshed_mu_);
    if (began - walked_at_ >= kPartialWalkLimit) return false;
    before = refreshed_ids_;
  }
  // Both listings are ascending.
  std::vector<uint32_t> started, ended;
  std::set_difference(ids.begin(), ids.end(), before.begin(), before.end(), std::back_inserter(started));
  std::set_difference(before.begin(), before.end(), ids.begin(), ids.end(), std::back_inserter(ended));
  // Much changed: the walk costs little more than reading the changes.
  if ((started.size() + ended.size()) * 4 > ids.size()) return false;

  // The survivors whose parent ended have been given another one.
  std::vector<uint32_t> reparented;
  if (!ended.empty()) {
    std::lock_guard lk(mu);
    for (const auto& [pid, r] : procs)
      if (r.parent && std::binary_search(ended.begin(), ended.end(), *r.parent) &&
          !std::binary_search(ended.begin(), ended.end(), pid))
        reparented.push_back(pid);
  }
  std::vector<ProcessRecord> fresh;
  {
    const std::string base = root_.string() + "/";
    std::string text;
    for (const auto* list : {&started, &reparented})
      for (uint32_t pid : *list) {
        ProcessRecord r;
        if (read_record(base, pid, text, r)) fresh.push_back(std::move(r));
      }
  }

  std::lock_guard lk(mu);
  for (uint32_t pid : ended) procs.erase(pid);
  for (auto& r : fresh) {
    auto it = procs.find(r.pid);
    if (it != procs.end() && it->second.start_ticks == r.start_ticks) {
      it->second.parent = r.parent;  // the same process under its new parent
      continue;
    }
    const uint32_t pid = r.pid;
    procs.insert_or_assign(pid, std::move(r));
  }
  std::unordered_map<uint32_t, std::vector<uint32_t>> kids;
  for (const auto& [pid, r] : procs)
    if (r.parent) kids[*r.parent].push_back(pid);
  for (auto& [parent, list] : kids) std::sort(list.begin(), list.end());
  children = std::move(kids);
  std::lock_guard refreshed(refreshed_mu_);
  refreshed_tasks_ = std::move(tasks);
  refreshed_ids_ = ids;
  return true;
}

void ProcessTable::refresh() {
  std::string tasks = process::task_mark(root_.string());
  refresh_from(std::move(tasks), process::process_ids(root_.string()));
}

// `tasks` is the task mark and `ids` the listing, both read before the walk: a
// process started during the walk makes the next refresh_if_changed() walk again.
void ProcessTable::refresh_from(std::string tasks, std::vector<uint32_t> ids) {
  const auto began = std::chrono::steady_clock::now();
  // Read the snapshot without the lock; swap it in under the lock.
  std::vector<ProcessRecord> fresh;
  fresh.reserve(ids.size());
  {
    std::string base = root_.string() + "/";
    std::string text;
    for (uint32_t pid : ids) {
      ProcessRecord r;
      if (read_record(base, pid, text, r)) fresh.push_back(std::move(r));
    }
  }
  std::unordered_map<uint32_t, std::vector<uint32_t>> kids;
  for (const auto& r : fresh)
    if (r.parent) kids[*r.parent].push_back(r.pid);
  for (auto& [parent, list] : kids) std::sort(list.begin(), list.end());

  std::lock_guard lk(mu);
  std::unordered_map<uint32_t, ProcessRecord> next;
  next.reserve(fresh.size());
  for (auto& r : fresh) {
    auto it = procs.find(r.pid);
    if (it != procs.end() && it->second.start_ticks == r.start_ticks && it->second.name == r.name) {
      // The same process: keep what was read of it once. A new name is an
      // exec (a shell's child becoming the program it runs), whose command
      // line and environment are read again.
      ProcessRecord& old = it->second;
      r.details_read = old.details_read;
      r.exe = std::move(old.exe);
      r.cmd = std::move(old.cmd);
      r.env = std::move(old.env);
      r.cwd_read = old.cwd_read;
      r.cwd = std::move(old.cwd);
    }
    uint32_t pid = r.pid;
    next.emplace(pid, std::move(r));
  }
  procs = std::move(next);
  children = std::move(kids);
  std::lock_guard refreshed(refreshed_mu_);
  refreshed_tasks_ = std::move(tasks);
  refreshed_ids_ = std::move(ids);
  refreshed_at_ = began;
  walked_at_ = began;
}

void ProcessTable::load_details(ProcessRecord& r) const {
  if (r.details_read) return;
  r.details_read = true;
  const std::string dir = root_.string() + "/" + std::to_string(r.pid);
  r.exe = text::lossy_utf8(read_link(dir + "/exe"));
  std::string block;
  if (read_small(dir + "/cmdline", block, 1 << 20)) r.cmd = split_nul_block(block);
  // Environment entries beyond the 4096th are never looked at.
  if (read_small(dir + "/environ", block, 4 << 20)) r.env = split_nul_block(block, 4096);
}

void ProcessTable::load_cwd(ProcessRecord& r) const {
  if (r.cwd_read) return;
  r.cwd_read = true;
  r.cwd = text::lossy_utf8(read_link(root_.string() + "/" + std::to_string(r.pid) + "/cwd"));
}

uint64_t ProcessTable::memory_now(const ProcessRecord& r) const {
  std::string text;
  if (read_small(root_.string() + "/" + std::to_string(r.pid) + "/statm", text, 512)) {
    const char* p = text.c_str();
    uint64_t size = 0, resident = 0, shared = 0;
    if (parse_u64(p, size) && parse_u64(p, resident) && parse_u64(p, shared) && resident > shared)
      return (resident - shared) * page_size_;
  }
  return r.rss_bytes;
}

}  // namespace velmor::agents
