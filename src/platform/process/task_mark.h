// Whether any process has started or ended, cheaply: /proc/loadavg ends with
// the kernel's count of tasks and the newest process id it handed out. While
// both read as before, no task was made (that takes a new id) and none ended
// (that lowers the count).
#pragma once

#include <string>

namespace velmor::process {

// "<tasks> <newest id>" from `proc_root`/loadavg; empty when it cannot be read,
// which callers take as "anything may have changed".
std::string task_mark(const std::string& proc_root = "/proc");

}  // namespace velmor::process
