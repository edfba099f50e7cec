/*
 * Maps a block of memory for the calling thread, registers it with sigaltstack, and lets a
 * thread-local object undo both when the thread ends.
 */
#include "common/signal_stack.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>

namespace velmor {

namespace {

// The alternate signal stack of one thread, released when the thread ends.
struct CrashStack {
  void* mem = nullptr;
  size_t size = 0;
  CrashStack() {
    size = 64 * 1024;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(p, size);
      return;
    }
    // Set only once sigaltstack has accepted the block, so after either failure mem stays null and
    // the destructor leaves the thread's signal stack alone.
    mem = p;
  }
  ~CrashStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(mem, size);
  }
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;
};

}  // namespace

void ensure_signal_stack() {
  thread_local CrashStack stack;
  (void)stack;
}

}  // namespace velmor
