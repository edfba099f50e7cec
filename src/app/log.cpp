#include "app/log.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/folders.h"

namespace velmor::app {

namespace {

// Re-entrant, so a crash report raised while this thread writes a line can
// still take it. Never destroyed: threads may log until the last moment.
std::recursive_mutex& log_mutex() {
  static auto* m = new std::recursive_mutex();  // NOLINT
  return *m;
}

// The UTC offset that the last stamp saw, for the signal-safe stamp.
std::atomic<long> g_utc_offset{0};

void write_all(int fd, const char* p, size_t left) noexcept {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no stream, or a full disk: the line is dropped
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void write_locked(std::string_view bytes) noexcept {
  std::lock_guard lk(log_mutex());
  // Looked up anew on every write: a redirection applies to every later line.
  write_all(STDERR_FILENO, bytes.data(), bytes.size());
}

void put2(char* p, int v) noexcept {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = floor<seconds>(since);
  const auto ms = duration_cast<milliseconds>(since - secs).count();  // 0..999, truncated
  // Within one second the local date and time cannot change (zone changes fall
  // on whole seconds), so each thread formats a second once.
  thread_local std::time_t last = 0;
  thread_local char cached[64];
  thread_local size_t cached_len = 0;
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  if (cached_len == 0 || tt != last) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
    cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
    last = tt;
  }
  std::string out(cached, cached_len);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  return out;
}

std::string local_timestamp_string() { return format_timestamp(std::chrono::system_clock::now()); }

void log_line(std::string_view message) noexcept {
  try {
    // The stamp is taken before the lock.
    std::string line = "[" + local_timestamp_string() + "] ";
    line.append(message);
    line.push_back('\n');
    write_locked(line);
  } catch (...) {
  }
}

void log_bare(std::string_view message) noexcept {
  try {
    std::string line(message);
    line.push_back('\n');
    write_locked(line);
  } catch (...) {
  }
}

void log_raw(std::string_view bytes) noexcept { write_locked(bytes); }

LogOpenOutcome open_app_log() { return open_app_log_at(app_log_folder()); }

LogOpenOutcome open_app_log_at(const Result<std::filesystem::path>& folder, int stream_fd) {
  // A terminal keeps the lines: someone is watching them there.
  if (::isatty(stream_fd)) return LogOpenOutcome::Terminal;
  if (!folder.ok()) return LogOpenOutcome::NoFolder;
  std::error_code ec;
  if (!ensure_private_dir(*folder).empty() || !std::filesystem::is_directory(*folder, ec))
    return LogOpenOutcome::FolderFailed;
  const auto path = *folder / "app.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes) {
    const auto previous = *folder / "app.log.1";
    (void)::rename(path.c_str(), previous.c_str());  // on failure the old file is appended to
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return LogOpenOutcome::OpenFailed;
  if (fd == stream_fd) {
    // The stream was closed, so the file took its number: it already is the
    // stream. It stays open, and like a redirected stream it is not close-on-exec.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    return LogOpenOutcome::Opened;
  }
  int rc;
  {
    // No line is cut in two by the switch.
    std::lock_guard lk(log_mutex());
    rc = ::dup2(fd, stream_fd);
  }
  ::close(fd);
  return rc < 0 ? LogOpenOutcome::RedirectFailed : LogOpenOutcome::Opened;
}

void signal_safe_timestamp(char (&out)[23]) noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset.load(std::memory_order_relaxed);
  long long days = local / 86400;
  long long rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  int year = static_cast<int>(y);
  out[0] = static_cast<char>('0' + year / 1000 % 10);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  put2(out + 2, year % 100);
  out[4] = '-';
  put2(out + 5, m);
  out[7] = '-';
  put2(out + 8, d);
  out[10] = ' ';
  put2(out + 11, static_cast<int>(rem / 3600));
  out[13] = ':';
  put2(out + 14, static_cast<int>(rem / 60 % 60));
  out[16] = ':';
  put2(out + 17, static_cast<int>(rem % 60));
  out[19] = '.';
  long ms = ts.tv_nsec / 1000000;
  out[20] = static_cast<char>('0' + ms / 100);
  out[21] = static_cast<char>('0' + ms / 10 % 10);
  out[22] = static_cast<char>('0' + ms % 10);
}

}  // namespace velmor::app
