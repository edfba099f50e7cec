#include "app/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace velmor::app {

namespace {
std::mutex& log_mutex() {
  static std::mutex* m = new std::mutex();  // NOLINT: used until the last moment of the process
  return *m;
}

void write_all(const std::string& line) noexcept {
  std::lock_guard lk(log_mutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void log_line(std::string_view message) noexcept {
  try {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char full[80];
    std::snprintf(full, sizeof full, "[%s.%03d] ", stamp, static_cast<int>(ms));
    std::string line = full;
    line.append(message);
    line.push_back('\n');
    write_all(line);
  } catch (...) {
  }
}

void log_bare(std::string_view message) noexcept {
  try {
    std::string line(message);
    line.push_back('\n');
    write_all(line);
  } catch (...) {
  }
}

}  // namespace velmor::app
