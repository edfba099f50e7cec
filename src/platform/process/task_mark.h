// Whether any process has started or ended, cheaply: /proc/loadavg ends with
// the kernel's count of tasks and the newest process id it handed out. While
// both read as before, no task was made (that takes a new id) and none ended
// (that lowers the count).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::process {

// "<tasks> <newest id>" from `proc_root`/loadavg; empty when it cannot be read,
// which callers take as "anything may have changed".
std::string task_mark(const std::string& proc_root = "/proc");

// The ids of the processes listed in `proc_root`, ascending: a listing only,
// without reading any process's files. The task mark also moves when a thread
// starts or ends; when this list reads as before, no process did (short of an
// id handed out again meanwhile). Empty when the folder cannot be read.
std::vector<uint32_t> process_ids(const std::string& proc_root = "/proc");

}  // namespace velmor::process
