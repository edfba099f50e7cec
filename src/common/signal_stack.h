// The alternate signal stack of a thread, so that a stack overflow can still be
// reported by the fatal-signal handlers.
#pragma once

namespace velmor {

// Gives the calling thread a stack of its own for signal handlers, released when
// the thread ends. set_thread_name() does this for its thread.
void ensure_signal_stack();

}  // namespace velmor
