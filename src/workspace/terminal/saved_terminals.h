// Saved terminals after a restart: the record with a ready resume line, the
// history's tail, and the commands that forget and prune them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

// The SavedTerminal of a tag ({"tag","cwd","cols","rows","updatedAtMs",
// "historyBytes","resume"}), or null.
nlohmann::ordered_json saved_terminal(const TerminalManager& m, const std::string& tag);
// The last 2 MiB of the tag's history (from a line start when cut), then the
// terminal reset sequence; empty when there is none.
std::string saved_terminal_history(const TerminalManager& m, const std::string& tag);
void forget_saved_terminal(const TerminalManager& m, const std::string& tag);
// Keeps the given tags and those of the listed terminals.
void prune_saved_terminals(const TerminalManager& m, const std::vector<std::string>& keep);

}  // namespace velmor::terminal
