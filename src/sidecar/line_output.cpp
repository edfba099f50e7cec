/*
 * Writes events and replies as JSON, one object per line, to standard output or to a writer given
 * at construction. event, ok and error each build a frame and pass it to emit, whose mutex keeps
 * lines from different threads from mixing.
 */
#include "sidecar/line_output.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <unistd.h>

namespace velmor::sidecar {

using nlohmann::json;

namespace {

// A write may take only part of the line: if 60 of 100 bytes go out, the next call starts at byte
// 60. An interrupted call is repeated; any other failure gives false, possibly after part of the
// line was written.
bool write_fd1(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Invalid UTF-8 inside a text (a file name, a host name) must not make the
// line unencodable: it is replaced.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string event_timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  // strftime has no milliseconds, so they are added here: 1500 ms gives 1970-01-01T00:00:01.500Z.
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

LineOutput::LineOutput(std::function<bool(const std::string&)> write)
    : write_(write ? std::move(write) : std::function<bool(const std::string&)>(write_fd1)) {}

bool LineOutput::emit(const std::string& line) {
  std::lock_guard lock(mu_);
  return write_(line);
}

void LineOutput::event(const std::string& name, const json& data) {
  json frame = json::object();
  frame["event"] = name;
  frame["data"] = data;
  frame["ts"] = event_timestamp();
  std::string line = compact(frame) + "\n";
  if (line.size() > kMaxLineBytes) return;  // an event never grows this large; never break the stream for one
  emit(line);
}

void LineOutput::ok(uint64_t id, const json& result) {
  json frame = json::object();
  frame["id"] = id;
  frame["ok"] = true;
  // A null result becomes an empty object, so "result" is present in every success frame.
  frame["result"] = result.is_null() ? json::object() : result;
  std::string line = compact(frame) + "\n";
  // The caller is waiting on this id, so an oversized result, newline included, is answered with
  // an error instead of being dropped as an event is.
  if (line.size() > kMaxLineBytes) {
    error(id, "result_too_large", "A resposta do túnel ficou grande demais.", false);
    return;
  }
  emit(line);
}

void LineOutput::error(uint64_t id, const std::string& code, const std::string& message, bool retryable) {
  json frame = json::object();
  frame["id"] = id;
  frame["ok"] = false;
  frame["error"] = {{"code", code}, {"message", message}, {"retryable", retryable}};
  emit(compact(frame) + "\n");
}

}  // namespace velmor::sidecar
