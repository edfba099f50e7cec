// Questions about processes, answered from a process table: usage figures,
// names, folders, command lines and agent variables, children, descendants
// and the foreground process below a terminal's shell.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/process_table.h"

namespace velmor::agents {

struct ProcessInfo {
  std::string name;          // the kernel's short name
  std::string display_name;  // the executable's file name, else the short name
  uint64_t start_time = 0;   // whole seconds since 1970
  uint32_t pid = 0;
  uint32_t parent_pid = 0;  // 0 without a parent
  uint32_t group = 0;       // always 0
  ProcessState state = ProcessState::Other;
};

struct ProcessUsage {
  uint64_t cpu_time_ns = 0;
  uint64_t memory_bytes = 0;
};

// What recognition reads of a process.
struct ProcessDetails {
  std::string exe;                         // empty when unknown
  std::vector<std::string> cmd;            // the program first
  std::map<std::string, std::string> env;  // only the four agent variables
  bool operator==(const ProcessDetails&) const = default;
};

inline constexpr size_t kDescendantCap = 512;
inline constexpr int kDescendantDepth = 15;  // deepest level whose children are visited

class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  virtual void refresh() = 0;
  // For rounds that only look for processes that start and end: the snapshot
  // may be kept while no process can have started or ended (for half a minute
  // at most).
  virtual void refresh_if_changed() { refresh(); }
  virtual std::vector<uint32_t> children(uint32_t pid) const = 0;
  virtual std::optional<ProcessUsage> usage(uint32_t pid) const = 0;
  virtual std::optional<ProcessInfo> info(uint32_t pid) const = 0;
  virtual std::optional<std::string> name(uint32_t pid) const = 0;
  virtual std::optional<std::string> exe(uint32_t pid) const = 0;
  virtual std::optional<std::string> cwd(uint32_t pid) const = 0;
  // The folder the process is in now, read again: cwd() keeps what it read
  // first, while a shell's folder changes with every cd.
  virtual std::optional<std::string> current_cwd(uint32_t pid) const { return cwd(pid); }
  virtual std::optional<ProcessDetails> agent_env(uint32_t pid) const = 0;
  // The newest childless process of the terminal whose shell is `pid`, in the
  // terminal's foreground process group when the shell has a terminal.
  virtual std::optional<uint32_t> foreground(uint32_t pid) const = 0;
  // Descendants (depth 16, at most 512) and job members, ascending, at most 512.
  virtual std::vector<uint32_t> descendants(uint32_t pid) const = 0;
};

// The probe over one table. A process's kill-on-close job is the session it
// leads; its members are read from the table's snapshot (not from /proc
// again), the job itself from the job registry unless a test replaces `jobs`.
class TableProbe : public ProcessProbe {
 public:
  // The session of the live job registered for a process id, or none.
  using JobSession = std::function<std::optional<int32_t>(uint32_t)>;
  explicit TableProbe(std::shared_ptr<ProcessTable> table, JobSession jobs = {});

  void refresh() override;
  void refresh_if_changed() override;
  std::vector<uint32_t> children(uint32_t pid) const override;
  std::optional<ProcessUsage> usage(uint32_t pid) const override;
  std::optional<ProcessInfo> info(uint32_t pid) const override;
  std::optional<std::string> name(uint32_t pid) const override;
  std::optional<std::string> exe(uint32_t pid) const override;
  std::optional<std::string> cwd(uint32_t pid) const override;
  std::optional<std::string> current_cwd(uint32_t pid) const override;
  std::optional<ProcessDetails> agent_env(uint32_t pid) const override;
  std::optional<uint32_t> foreground(uint32_t pid) const override;
  std::vector<uint32_t> descendants(uint32_t pid) const override;

  const std::shared_ptr<ProcessTable>& table() const { return table_; }

 private:
  std::shared_ptr<ProcessTable> table_;
  JobSession jobs_;
};

// The process-wide table, made and filled on first use, and a probe over it.
std::shared_ptr<ProcessTable> shared_process_table();
std::shared_ptr<ProcessProbe> shared_process_probe();

// The session of the live kill-on-close job registered for `pid`.
std::optional<int32_t> registered_job_session(uint32_t pid);

// The working folder of `pid` after a refresh of the process-wide table.
std::optional<std::string> cwd_of_process(uint32_t pid);

// The four agent variables of an environment: exact names, split at the
// first "=", the later entry winning.
std::map<std::string, std::string> agent_variables(const std::vector<std::string>& env);

}  // namespace velmor::agents
