#include "app/crash_report.h"

#include "common/signal_stack.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>

#include "app/log.h"
#include "common/thread_name.h"

namespace velmor::app {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Set once this thread has written its report: abort() after a report raises
// SIGABRT, which must not report the same failure a second time.
thread_local volatile std::sig_atomic_t t_reported = 0;

std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[NSIG];
std::once_flag g_installed;

// Appends to a fixed buffer without allocating (signal handlers).
struct Buffer {
  char data[768];
  size_t len = 0;
  void add(const char* s, size_t n) noexcept {
    if (n > sizeof data - len) n = sizeof data - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void add(const char* s) noexcept { add(s, std::strlen(s)); }
  void add_number(unsigned long long v, int base = 10) noexcept {
    char digits[32];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
      v /= static_cast<unsigned>(base);
    } while (v > 0);
    while (n > 0) add(&digits[--n], 1);
  }
};

void add_prefix(Buffer& b) noexcept {
  char stamp[23];
  signal_safe_timestamp(stamp);
  b.add("[");
  b.add(stamp, sizeof stamp);
  b.add("] panic na thread ");
  char name[128];
  b.add(name, current_thread_name_signal_safe(name, sizeof name));
  b.add(": ");
}

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

void write_all_unlocked(const char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  if (!t_reported) {
    t_reported = 1;
    Buffer b;
    add_prefix(b);
    b.add("fatal signal ");
    b.add(signal_name(sig));
    if ((sig == SIGSEGV || sig == SIGBUS) && info) {
      b.add(" at address 0x");
      b.add_number(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    b.add("\n");
    // No lock here: the signal may have interrupted a thread that holds it. One
    // write of the whole entry keeps it in one piece in the appended file.
    write_all_unlocked(b.data, b.len);
  }
  const struct sigaction& prev = g_previous[sig];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
  } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // The default action: this handler was reset on entry (SA_RESETHAND), so the
    // signal raised again, or the fault met again on return, ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    if (sig == SIGABRT || (info && info->si_code <= 0)) ::raise(sig);
  }
  errno = saved;
}

std::string demangled(const std::type_info* type) {
  if (!type) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// What escaped: the exception's type, and its text when it carries one.
std::string describe_current_exception() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "std::terminate called";
  std::string head = "uncaught exception " + demangled(abi::__cxa_current_exception_type());
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return head + ":\n" + e.what();
  } catch (const std::string& s) {
    return head + ":\n" + s;
  } catch (const char* s) {
    return head + ":\n" + (s ? s : "");
  } catch (...) {
  }
  return head;
}

void on_terminate() {
  if (!t_reported) {
    t_reported = 1;
    try {
      log_raw("[" + local_timestamp_string() + "] panic na thread " + current_thread_name() + ": " +
              describe_current_exception() + "\n");
    } catch (...) {
    }
  }
  // A failure that reaches the main thread ends the program with status 101;
  // on any other thread the standard library's report and abort follow.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) std::_Exit(101);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::call_once(g_installed, [] {
    (void)local_timestamp_string();  // seeds the time-zone offset of the signal-safe stamp
    ensure_signal_stack();
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fatal_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_previous[sig]);
    }
  });
}

void panic(std::string_view message, const std::source_location& where) {
  t_reported = 1;
  try {
    std::string entry = "[" + local_timestamp_string() + "] panic na thread " + current_thread_name() +
                        ": panicked at " + where.file_name() + ":" + std::to_string(where.line()) + ":" +
                        std::to_string(where.column()) + ":\n";
    entry.append(message);
    entry.push_back('\n');
    log_raw(entry);
  } catch (...) {
  }
  std::abort();
}

}  // namespace velmor::app
