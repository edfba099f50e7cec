// Logical thread names. The system keeps at most 15 bytes of a thread's name;
// the log and the crash report show the full logical name ("terminais-estado").
#pragma once

#include <cstddef>
#include <string>

namespace velmor {

// Names the calling thread: the full name for the log and the crash report, and
// its first 15 bytes (cut at a character boundary) for the system.
void set_thread_name(std::string logical);

// The calling thread's name as the crash report shows it: its logical name, else
// "main" for the program's main thread and "sem nome" for any other. (The system
// name is not consulted: a new thread inherits its creator's.)
std::string current_thread_name();

// current_thread_name() into `buf` without allocating or locking (signal
// handlers). Returns the length written (cut to `size`).
size_t current_thread_name_signal_safe(char* buf, size_t size) noexcept;

// The system name for a logical name: at most 15 bytes, never half a character.
std::string system_thread_name(const std::string& logical);

}  // namespace velmor
