// A process table for tests: only the processes added, with parents and start times.
#pragma once

#include <map>

#include "agents/process_probe.h"

namespace velmor::testing {

// Answers process queries from three maps that a test fills, so parents, start times, folders and
// details are exact. A pid missing from a map gives nullopt, and queries the tests don't need
// return nothing. Counters record refreshes and detail reads, which lets tests check how often the
// code under test asks.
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
  std::optional<std::string> cwd(uint32_t pid) const override {
    auto it = cwds.find(pid);
    if (it == cwds.end()) return std::nullopt;
    return it->second;
  }
  std::optional<agents::ProcessDetails> agent_env(uint32_t pid) const override {
    // Counts failed lookups too; the counter is mutable because this method is const.
    ++detail_reads;
    auto it = details.find(pid);
    if (it == details.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint32_t> foreground(uint32_t) const override { return std::nullopt; }
  // The processes added below `pid` (through their parents), ascending.
  std::vector<uint32_t> descendants(uint32_t pid) const override {
    std::vector<uint32_t> out;
    for (const auto& [child, info] : procs) {
      // Climbs from the parent, so `pid` itself is normally left out. With 102 under 101 under
      // 100, descendants(100) gives 101 and 102. The limit of 16 steps ends loops in the parent
      // chain.
      for (uint32_t at = info.parent_pid, steps = 0; at != 0 && steps < 16; ++steps) {
        if (at == pid) {
          out.push_back(child);
          break;
        }
        auto up = procs.find(at);
        if (up == procs.end()) break;
        at = up->second.parent_pid;
      }
    }
    return out;
  }

  std::map<uint32_t, agents::ProcessInfo> procs;
  std::map<uint32_t, std::string> cwds;
  std::map<uint32_t, agents::ProcessDetails> details;
  mutable int detail_reads = 0;
  int refreshes = 0;
};

}  // namespace velmor::testing
