// The view of a terminal: who sets its size, under which lease. The desktop
// is the local owner; a phone holds the view under a 45 s lease that it
// renews, and loses it when the lease lapses or it stops being subscribed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

inline constexpr auto kRemoteLease = std::chrono::seconds(45);

// The one place that changes a view: resizes the pseudo-terminal (always
// first), then bumps the revision (and the lease id for a new lease) and
// records the owner. Fails with "native.error.terminalResize", changing nothing.
Result<ViewLease> apply_view(TerminalEntry& entry, ViewOwner owner, TermSize size, bool new_lease,
                             SteadyClock::time_point now);

// cols 2..500 and rows 1..300, else "native.error.terminalSize".
Status validate_terminal_size(uint16_t cols, uint16_t rows);

// The desktop's resize: clamps, remembers the size, and applies it unless a
// phone holds the view or nothing changes. Emits "pty://view" on a change.
Status resize_terminal(const TerminalManager& m, uint32_t id, uint16_t cols, uint16_t rows);

// True for the local owner; for a phone, whether the open output still has its subscriber.
bool subscriber_still_attached(const TerminalOutput& output, ViewOwner owner);
bool holds_view_lease(const TerminalEntry& e, ViewOwner owner, uint64_t lease_id, SteadyClock::time_point now);

// The view commands; each emits "pty://view" with the lease it returns.
Result<ViewLease> claim_view(const TerminalManager& m, uint32_t id, ViewOwner owner, uint16_t cols, uint16_t rows);
Result<ViewLease> renew_view(const TerminalManager& m, uint32_t id, ViewOwner owner, uint64_t lease_id, uint16_t cols,
                             uint16_t rows);
Result<ViewLease> release_view(const TerminalManager& m, uint32_t id, ViewOwner owner, uint64_t lease_id);

// A remote view whose lease lapsed or whose phone is gone goes back to the desktop.
std::optional<ViewLease> check_view_expiry(TerminalEntry& e, SteadyClock::time_point now);
std::optional<ViewLease> revert_view_if_owner_gone(ViewOwner owner, TerminalEntry& e, SteadyClock::time_point now);

// For the mobile bridge: every view of a phone goes back to the desktop; and
// the phone's output subscriptions go too.
void release_views_of_subscriber(const TerminalManager& m, uint64_t subscriber);
void detach_subscriber_everywhere(const TerminalManager& m, uint64_t subscriber);

// One pass of the terminal tick over `table`: expired views return to the
// desktop; the returned leases are emitted by the caller. A table that is
// gone has none.
// `remote_left`, when given, is set to whether a phone still holds any view after the pass.
std::vector<ViewLease> expire_views(const TerminalManager::WeakTable& table, SteadyClock::time_point now,
                                    bool* remote_left = nullptr);

}  // namespace velmor::terminal
