// Starting a terminal: shell, folder, environment, pseudo-terminal, job,
// threads, table entry and saved record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/output_channel.h"
#include "common/result.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

struct SpawnRequest {
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t cursor_row = 1;  // 0 counts as 1
  uint16_t cursor_col = 1;
  std::string tag;
  std::optional<uint64_t> remote;  // a phone's subscriber id
  std::shared_ptr<app::OutputChannel> channel;
};

// Columns below 3 give 2, rows below 2 give 1; no upper limit.
TermSize clamp_spawn_size(uint16_t cols, uint16_t rows);

// A local spawn takes the shell start_warm_shell() started when it fits (same
// folder, shell, environment and cursor), resized to the request; otherwise it
// lets that shell go and starts its own.
Result<TerminalInfo> spawn_terminal(const TerminalManager& manager, SpawnRequest req);

// The size a shell started ahead of any view has until a view takes it.
inline constexpr uint16_t kWarmCols = 80;
inline constexpr uint16_t kWarmRows = 24;

// Starts, on a terminal thread, a shell in the home folder that the first local
// spawn takes: the page's first terminal then shows a prompt the shell printed
// while the window was still coming up. Unlisted until taken, and let go after
// a minute without a spawn. Once per manager.
void start_warm_shell(const TerminalManager& manager);
// Ends a shell start_warm_shell() started and no spawn took (the exit).
void drop_warm_shell(const TerminalManager& manager);

}  // namespace velmor::terminal
