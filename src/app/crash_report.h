// The crash report: a fatal error of ours (an exception that escapes a thread's
// body, a fatal signal, or panic()) is stamped into the log with the thread's
// logical name before the process ends:
//   [<stamp>] panic na thread <name>: <what happened>
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace velmor::app {

// Setup's second step: installs the report in std::set_terminate and for
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The handlers that were in place
// before still run after the report (the standard library's own account of an
// uncaught exception, the default action of a signal). Safe to call again.
void install_panic_hook();

// A fatal error raised by our own code: writes
// "panicked at <file>:<line>:<column>:\n<message>" as the report and aborts.
[[noreturn]] void panic(std::string_view message, const std::source_location& where = std::source_location::current());

}  // namespace velmor::app
