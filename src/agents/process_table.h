// A snapshot of the computer's processes read from /proc, behind one lock.
// A refresh re-reads every process's status line (state, parent, process
// group, terminal foreground group, CPU time, resident memory); the command
// line, environment, executable and working folder of a process are read the
// first time someone asks for them and then kept for the life of that process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmor::agents {

enum class ProcessState : uint8_t { Running = 0, Sleeping = 1, Stopped = 2, Exited = 3, Other = 4 };

struct ProcessRecord {
  uint32_t pid = 0;
  std::optional<uint32_t> parent;  // none for a process without a parent
  std::string name;                // the kernel's short name (comm)
  char status = '?';               // the kernel's state letter
  uint64_t start_ticks = 0;        // since boot: tells a reused id from its owner
  uint64_t start_time = 0;         // whole seconds since 1970
  uint64_t cpu_ms = 0;             // user plus system time
  uint64_t rss_bytes = 0;
  int32_t pgrp = 0;
  int32_t session = 0;
  int32_t tpgid = -1;  // foreground group of the controlling terminal, -1 without one

  // Read once, on first request.
  bool details_read = false;
  std::string exe;
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  bool cwd_read = false;
  std::string cwd;

  ProcessState state() const;
};

class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path proc_root = "/proc");
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // Takes a new snapshot: adds new processes, drops those gone, updates the rest.
  void refresh();
  // A refresh, unless no process can have started or ended since the last one
  // and that one is younger than `max_age`: the kernel's newest task id and its
  // count of tasks are both as they were, or, when only they moved, /proc lists
  // the same processes (a thread started or ended). The figures of the
  // processes (CPU time, memory, state) may then be as old as `max_age`.
  // When a few processes started or ended since a full walk younger than
  // kPartialWalkLimit, only those are read (and the ones whose parent ended,
  // which have a new parent): the others' figures are then as old as that walk.
  // Builds start and end processes all the time, and a walk reads every one.
  void refresh_if_changed(std::chrono::steady_clock::duration max_age);
  static constexpr std::chrono::seconds kPartialWalkLimit{5};

  // Everything below is used with `mu` held.
  mutable std::mutex mu;
  std::unordered_map<uint32_t, ProcessRecord> procs;
  // Parent id -> child ids, ascending; rebuilt by every refresh.
  std::unordered_map<uint32_t, std::vector<uint32_t>> children;

  // Fills the lazily read members of `r` (the lock held).
  void load_details(ProcessRecord& r) const;
  void load_cwd(ProcessRecord& r) const;
  // Private resident memory now, else the snapshot's resident size.
  uint64_t memory_now(const ProcessRecord& r) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  uint64_t boot_time_ = 0;
  long ticks_per_second_ = 100;
  uint64_t page_size_ = 4096;
  void refresh_from(std::string tasks, std::vector<uint32_t> ids);
  // Reads only what changed since the last listing; false when a full walk is due.
  bool refresh_partly(std::string& tasks, const std::vector<uint32_t>& ids);
  bool read_record(const std::string& base, uint32_t pid, std::string& text, ProcessRecord& r) const;
  // The task mark and the process ids when the last refresh began, and when.
  std::mutex refreshed_mu_;
  std::string refreshed_tasks_;
  std::vector<uint32_t> refreshed_ids_;
  std::chrono::steady_clock::time_point refreshed_at_{};
  std::chrono::steady_clock::time_point walked_at_{};  // the last full walk
};

// Parses the text of /proc/<pid>/stat into `r` (its identity and figures);
// false when the text is not such a line. `boot_time` is seconds since 1970.
bool parse_proc_stat(const std::string& text, uint64_t boot_time, long ticks_per_second, uint64_t page_size,
                     ProcessRecord& r);

// Splits a NUL-separated block (/proc/<pid>/cmdline, environ) into texts,
// at most `cap` of them.
std::vector<std::string> split_nul_block(const std::string& block, size_t cap = SIZE_MAX);

}  // namespace velmor::agents
