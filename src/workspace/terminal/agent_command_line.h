// Command lines for Claude Code and Codex, written for the shell that will
// read them: the launch line of an agent profile and the resume line of a
// saved agent session. Values from session files (folders, arguments) are
// quoted as that shell reads quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_session.h"
#include "workspace/terminal/terminal_records.h"

namespace velmor::terminal {

// How a shell reads quotes. fish counts as a posix shell for the page, but
// reads "\" inside single quotes, so it is quoted on its own terms.
enum class QuoteStyle { Posix, Fish, PowerShell, Cmd };

QuoteStyle quote_style_of(const std::string& shell_path, ShellFlavor flavor);

// The text as one word of the shell: bare when every byte is safe and it does
// not start with "-", "=" or "~", quoted otherwise. None when cmd has no safe
// way to write it ("%" and "!" expand even inside its quotes).
std::optional<std::string> quote_shell_arg(std::string_view text, QuoteStyle style);
std::optional<std::string> quote_shell_arg_always(std::string_view text, QuoteStyle style);

// "cd <folder> && NAME=value ... <program> <resume> <id> <options>", or none
// when the session cannot be resumed.
std::optional<std::string> build_agent_command_line(const agents::AgentSession& session,
                                                    const std::string& terminal_folder, QuoteStyle style);

// "NAME=value ... <program>" for an agent ("Claude Code" or "Codex") with an
// optional profile folder and name, or none.
std::optional<std::string> agent_profile_environment(std::string_view agent, const std::optional<std::string>& folder,
                                                     const std::optional<std::string>& profile_name, QuoteStyle style);

}  // namespace velmor::terminal
