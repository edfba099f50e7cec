// Chromium's standard error: the line that announces the DevTools endpoint,
// the diagnostic tail, and the "DevToolsActivePort" file as a second source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "workspace/browser/browser_types.h"

namespace velmor::browser {

// Carries at most one endpoint from the reader to the start. The reader closes
// its side when it ends; a start that has gone no longer listens.
class EndpointChannel {
 public:
  enum class Wait { Received, TimedOut, ReaderEnded };
  // True when the endpoint was taken (the start still listens).
  bool send(DevToolsEndpoint endpoint);
  void close_sender();
  void close_receiver();
  // Waits up to `limit` for the endpoint; `out` is set when Received.
  Wait receive(std::chrono::milliseconds limit, DevToolsEndpoint& out);
  // Waits up to `limit` for the reader to end; true when it has.
  bool wait_reader_end(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<DevToolsEndpoint> endpoint_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The endpoint in a "DevTools listening on ws://host:port/..." line, or none.
std::optional<DevToolsEndpoint> parse_devtools_listening_line(std::string_view line);

// The endpoint in the text of "DevToolsActivePort" (port line, path line), or none.
std::optional<DevToolsEndpoint> parse_devtools_active_port(std::string_view text);
// The same, read from the profile folder.
std::optional<DevToolsEndpoint> read_devtools_active_port(const std::filesystem::path& profile_dir);

// Reads `fd` (owned, closed at the end) line by line until its end, a read error
// or a line that is not UTF-8: every line goes to the tail, and the first line
// that announces the endpoint is sent; with `stop`, also once a stop is asked
// for (seen within 200 ms). Closes the sender when it ends.
void read_chromium_stderr(int fd, StderrTail& tail, EndpointChannel& channel, const std::stop_token* stop = nullptr);

}  // namespace velmor::browser
