// The sidecar's standard output: one JSON line per response or event, written
// whole under one lock so lines of different threads never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::sidecar {

// The supervisor drops the connection on any line longer than this, its line
// feed included.
inline constexpr size_t kMaxLineBytes = 262144;

// UTC time stamp of an event, "2026-01-02T03:04:05.678Z".
std::string event_timestamp();

class LineOutput {
 public:
  // `write` gets each complete line (with its line feed); the default writes to
  // descriptor 1.
  explicit LineOutput(std::function<bool(const std::string&)> write = {});

  void event(const std::string& name, const nlohmann::json& data);
  // A successful response; a null result is sent as {} (the reader requires a
  // value), and a result too long for one line becomes an error response.
  void ok(uint64_t id, const nlohmann::json& result);
  void error(uint64_t id, const std::string& code, const std::string& message, bool retryable);

 private:
  bool emit(const std::string& line);
  std::mutex mu_;
  std::function<bool(const std::string&)> write_;
};

}  // namespace velmor::sidecar
