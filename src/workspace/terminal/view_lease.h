// The view of a terminal: who sets its size, under which lease.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

inline constexpr auto kRemoteLease = std::chrono::seconds(45);

// The one place that changes a view: resizes the pseudo-terminal (always
// first), then bumps the revision (and the lease id for a new lease) and
// records the owner. Fails with "native.error.terminalResize", changing nothing.
Result<ViewLease> apply_view(TerminalEntry& entry, ViewOwner owner, TermSize size, bool new_lease);

// cols 2..500 and rows 1..300, else "native.error.terminalSize".
Status validate_terminal_size(uint16_t cols, uint16_t rows);

// The desktop's resize: clamps, remembers the size, and applies it unless a
// phone holds the view or nothing changes. Emits "pty://view" on a change.
Status resize_terminal(const TerminalManager& m, uint32_t id, uint16_t cols, uint16_t rows);

}  // namespace velmor::terminal
