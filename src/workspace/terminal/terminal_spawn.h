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

Result<TerminalInfo> spawn_terminal(const TerminalManager& manager, SpawnRequest req);

}  // namespace velmor::terminal
