// Input to a terminal (a bounded queue drained by one writer thread) and the
// end of terminals on request and at exit.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/pty.h"
#include "workspace/terminal/bounded_queue.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

// The bytes of a pty_write: UTF-8 as given, or in binary mode one byte per
// character (each at most U+00FF).
Result<std::string> encode_terminal_input(const std::string& data, bool binary);

// Queues `bytes` without waiting: "native.error.terminalBusy" when 32 writes
// wait already, "native.error.sessionEnded" when the terminal is gone.
Status write_terminal_input(const TerminalManager& m, uint32_t id, std::string bytes);

// The writer thread: takes queued writes in order until every sender is gone.
void terminal_input_writer(Receiver<std::string> rx, platform::PtyWriter& writer);

// Kills the shell now and, if the terminal is still listed after the grace
// period, its whole job.
Status kill_terminal(const TerminalManager& m, uint32_t id);

// At exit: sets the shutdown flag, kills every shell, waits once, then takes
// every terminal still listed out of the table and ends its job.
void stop_all_terminals(const TerminalManager& m);

}  // namespace velmor::terminal
