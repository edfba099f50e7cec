// The reader of one sidecar's standard output: routes responses to their
// callers, hands the first "hello" to the handshake, acts on events and, when
// the output ends or breaks the line rules, tears the connection down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tunnel/line_protocol.h"
#include "tunnel/sidecar_child.h"

namespace velmor::tunnel {

class TunnelSupervisor;

// The handshake's one-event channel from the reader to the start.
class HelloChannel {
 public:
  void send(EventFrame frame);
  // The reader is done with it (the first hello went through, or the output ended).
  void close();
  // The event, or none when the deadline passed or the channel closed empty.
  std::optional<EventFrame> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EventFrame> frame_;
  bool closed_ = false;
};

class SidecarReader {
 public:
  SidecarReader(std::weak_ptr<TunnelSupervisor> supervisor, int output_fd, std::shared_ptr<SidecarChild> child,
                uint64_t generation, std::shared_ptr<HelloChannel> hello);
  ~SidecarReader();
  SidecarReader(const SidecarReader&) = delete;
  SidecarReader& operator=(const SidecarReader&) = delete;

  // Reads until the output ends, turns invalid or `stop` is requested, then
  // performs the end-of-output steps.
  void run(std::stop_token stop);

 private:
  enum class Read { Line, End };
  Read next_line(std::stop_token& stop, std::string& line);
  void handle_event(TunnelSupervisor& sup, EventFrame& frame);
  void deliver(TunnelSupervisor& sup, ResponseFrame& frame);
  void end_of_output();

  std::weak_ptr<TunnelSupervisor> supervisor_;
  int fd_;
  std::shared_ptr<SidecarChild> child_;
  uint64_t generation_;
  std::shared_ptr<HelloChannel> hello_;
  std::string buffer_;  // bytes read past the last line
};

}  // namespace velmor::tunnel
