// Starting Claude Code or Codex with a chosen profile in an idle terminal, by
// typing its launch line into the shell.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

// Errors: "native.error.agentUnknown", "native.error.profileUnknown",
// "native.error.sessionEnded", "native.error.shellBusy" (something else holds
// the shell's foreground) and the input queue's own errors.
Status launch_agent_in_terminal(const TerminalManager& m, uint32_t id, const std::string& agent,
                                const std::string& profile);

}  // namespace velmor::terminal
