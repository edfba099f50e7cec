// The log: "app.log" in the logs folder, and the crash report.
#pragma once

#include <string_view>

namespace velmor::app {

// Writes "[<local time %Y-%m-%d %H:%M:%S.mmm>] <message>\n" to standard error
// (which setup turns into app.log) in one locked write.
void log_line(std::string_view message) noexcept;

// Writes "<message>\n" without a stamp, in one locked write.
void log_bare(std::string_view message) noexcept;

}  // namespace velmor::app
