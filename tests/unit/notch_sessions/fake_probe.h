// A process table for tests: only the processes added, with parents and start times.
#pragma once

#include <map>

#include "agents/process_probe.h"

namespace velmor::testing {

class FakeProbe : public agents::ProcessProbe {
 public:
  void add(uint32_t pid, uint32_t parent, uint64_t start_time) {
    agents::ProcessInfo i;
    i.pid = pid;
    i.parent_pid = parent;
    i.start_time = start_time;
    procs[pid] = i;
  }
  void refresh() override { ++refreshes; }
  std::vector<uint32_t> children(uint32_t) const override { return {}; }
  std::optional<agents::ProcessUsage> usage(uint32_t) const override { return std::nullopt; }
  std::optional<agents::ProcessInfo> info(uint32_t pid) const override {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> name(uint32_t) const override { return std::nullopt; }
  std::optional<std::string> exe(uint32_t) const override { return std::nullopt; }
  std::optional<std::string> cwd(uint32_t) const override { return std::nullopt; }
  std::optional<agents::ProcessDetails> agent_env(uint32_t) const override { return std::nullopt; }
  std::optional<uint32_t> foreground(uint32_t) const override { return std::nullopt; }
  std::vector<uint32_t> descendants(uint32_t) const override { return {}; }

  std::map<uint32_t, agents::ProcessInfo> procs;
  int refreshes = 0;
};

}  // namespace velmor::testing
