// Resident and proportional set sizes of a process, from the kernel's summary
// of its mappings (/proc/<pid>/smaps_rollup): the proportional size shares each
// page among the processes that map it, so a library mapped by many processes
// weighs on each one only for its share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velmor::bench {

struct ProcessMemory {
  uint64_t rss_kib = 0;
  uint64_t pss_kib = 0;
};

// None when the process is gone or its summary cannot be read.
inline std::optional<ProcessMemory> process_memory(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!f) return std::nullopt;
  ProcessMemory m;
  bool rss = false, pss = false;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key;
    uint64_t kib = 0;
    if (!(in >> key >> kib)) continue;
    if (key == "Rss:") m.rss_kib = kib, rss = true;
    if (key == "Pss:") m.pss_kib = kib, pss = true;
  }
  if (!rss || !pss) return std::nullopt;
  return m;
}

}  // namespace velmor::bench
