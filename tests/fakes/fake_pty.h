// Pseudo-terminals for tests: the test plays the child (writes its output,
// reads its input, ends it) and can make any step fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pty.h"

namespace velmor::fakes {

// One pseudo-terminal and its child, as the test sees them.
class FakeTerminal {
 public:
  // The child writes `bytes` (one read's worth at most per chunk given).
  void emit(std::string bytes);
  // The child ends; its output closes once what it wrote has been read.
  void exit(uint32_t code, std::optional<std::string> signal = std::nullopt);
  // While blocked, writes to the terminal's input wait.
  void block_input(bool blocked);
  // Waits until a write is held by the blocked input.
  bool wait_writer_held(int timeout_ms = 5000) const;

  std::string input() const;
  bool wait_input(const std::function<bool(const std::string&)>& pred, int timeout_ms = 5000) const;
  std::vector<platform::PtySize> sizes() const;
  platform::PtyCommand command() const;
  bool killed() const;
  bool reaped() const;
  bool ended() const;
  // Output bytes written and not yet read.
  size_t pending_output() const;

  // Internals for the fake's own objects.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<std::string> output;
  bool output_closed = false;
  std::string input_bytes;
  bool input_blocked = false;
  int writers_held = 0;
  std::vector<platform::PtySize> size_log;
  platform::PtyCommand cmd;
  std::optional<platform::PtyExitStatus> status;
  bool was_killed = false;
  bool was_reaped = false;
};

class FakePtySystem {
 public:
  platform::PtyOpener opener();

  // Failures of the next pseudo-terminals (the text is the error's).
  std::optional<std::string> fail_open;
  std::optional<std::string> fail_spawn;
  std::optional<std::string> fail_reader;
  std::optional<std::string> fail_writer;
  std::optional<std::string> fail_resize;
  // The process id the child reports (none: no id).
  std::optional<uint32_t> pid;

  std::shared_ptr<FakeTerminal> terminal(size_t index) const;
  std::shared_ptr<FakeTerminal> last() const;
  // Waits until `n` terminals have been opened.
  bool wait_opened(size_t n, int timeout_ms = 5000) const;
  size_t opened() const;
  // Pseudo-terminals not yet released.
  int live() const { return live_->load(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeTerminal>> terminals_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace velmor::fakes
