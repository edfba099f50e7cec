/*
 * Keeps a thread's logical name in a fixed thread-local buffer, from which the signal-safe reader
 * copies without using the heap. Setting a name fills that buffer, passes a shortened copy to the
 * system and gives the thread its signal stack.
 */
#include "common/thread_name.h"

#include "common/signal_stack.h"

#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmor {

namespace {

constexpr size_t kMaxLogical = 128;

// Trivially constructed, so a signal handler may read it on any thread.
thread_local char t_logical[kMaxLogical];
// Zero means unnamed, and setting an empty name counts the same. The buffer has no terminator, so
// this length bounds the reads.
thread_local size_t t_logical_len = 0;

size_t copy_out(char* buf, size_t size, const char* src, size_t len) noexcept {
  size_t n = len < size ? len : size;
  std::memcpy(buf, src, n);
  return n;
}

}  // namespace

std::string system_thread_name(const std::string& logical) {
  // If a two-byte character starts at index 14, index 15 is its continuation byte and the cut
  // moves back to 14.
  size_t n = logical.size() < 15 ? logical.size() : 15;
  // Step back over UTF-8 continuation bytes so no character is cut in half.
  if (n < logical.size())
    while (n > 0 && (static_cast<unsigned char>(logical[n]) & 0xC0) == 0x80) --n;
  return logical.substr(0, n);
}

void set_thread_name(std::string logical) {
  size_t n = logical.size() < kMaxLogical ? logical.size() : kMaxLogical;
  std::memcpy(t_logical, logical.data(), n);
  t_logical_len = n;
  ::pthread_setname_np(::pthread_self(), system_thread_name(logical).c_str());
  ensure_signal_stack();
}

size_t current_thread_name_signal_safe(char* buf, size_t size) noexcept {
  if (t_logical_len > 0) return copy_out(buf, size, t_logical, t_logical_len);
  // On Linux the main thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) return copy_out(buf, size, "main", 4);
  return copy_out(buf, size, "sem nome", 8);
}

std::string current_thread_name() {
  char buf[kMaxLogical];
  size_t n = current_thread_name_signal_safe(buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace velmor
