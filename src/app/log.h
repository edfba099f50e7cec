// The log: "app.log" in the logs folder. It is the process's standard error
// stream turned into a file at start-up; every line is written whole, in one
// locked write, and nothing is buffered in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmor::app {

// A log larger than this at start moves to "app.log.1"; a file of exactly this
// size stays.
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;

// The local time of `t` as "%Y-%m-%d %H:%M:%S.mmm" (23 characters); the
// milliseconds are truncated, not rounded.
std::string format_timestamp(std::chrono::system_clock::time_point t);
// format_timestamp() of now.
std::string local_timestamp_string();

// Writes "[<stamp>] <message>\n" to standard error (which setup turns into
// app.log) in one locked write. Never fails; a line that cannot be written is
// dropped.
void log_line(std::string_view message) noexcept;

// Writes "<message>\n" without a stamp, in one locked write.
void log_bare(std::string_view message) noexcept;

// Writes `bytes` as they are to standard error under the log's lock (the crash
// report uses it outside signal handlers).
void log_raw(std::string_view bytes) noexcept;

// What open_app_log did.
enum class LogOpenOutcome {
  Opened,          // app.log is now the standard error stream
  Terminal,        // the stream is a terminal: left as it is
  NoFolder,        // the logs folder cannot be determined
  FolderFailed,    // the logs folder cannot be created
  OpenFailed,      // app.log cannot be opened
  RedirectFailed,  // the stream cannot be replaced
};

// Setup's first step: unless standard error is a terminal, rotates and opens
// "app.log" in app_log_folder() and makes it the standard error stream. Never
// fails the start; the outcome says what happened.
//
// The log's own descriptor is close-on-exec, but descriptor 2 is inherited by
// whatever a child execs with: spawn always gives children an explicit
// standard error (/dev/null unless the caller passes one), so the log does not
// leak into them.
LogOpenOutcome open_app_log();

// open_app_log() with the folder and the stream's descriptor given (tests).
LogOpenOutcome open_app_log_at(const Result<std::filesystem::path>& folder, int stream_fd = 2);

// Writes the stamp of now into `out` (23 bytes, no terminator) without taking a
// lock or allocating, so a signal handler can use it. It uses the time-zone
// offset that the last stamped line saw.
void signal_safe_timestamp(char (&out)[23]) noexcept;

}  // namespace velmor::app
