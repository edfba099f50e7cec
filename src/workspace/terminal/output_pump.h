// The output side of a terminal: the reader of the pseudo-terminal, the waiter
// for the child, and the pump that batches output, waits for slow views,
// journals and publishes it, and handles the end of the process.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/pty.h"
#include "workspace/terminal/bounded_queue.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

inline constexpr size_t kReadSize = 16384;
// At most this much of what is ready at once goes to the pump as one chunk
// (no larger than one read, so that a flood allocates no larger pieces).
inline constexpr size_t kCoalesceSize = kReadSize;
inline constexpr size_t kQueueCapacity = 32;
inline constexpr size_t kBatchLimit = 65535;  // a batch closes once it is larger
inline constexpr auto kBatchWindow = std::chrono::milliseconds(4);

// The child's end: its status, or none when waiting for it failed.
struct PumpExit {
  std::optional<platform::PtyExitStatus> status;
};
using PumpMessage = std::variant<std::string, PumpExit>;

struct ReaderState {
  std::unique_ptr<platform::PtyReader> reader;
  Sender<PumpMessage> pump;
  // Answer to the terminal's first cursor-position query; held (with an input
  // sender to deliver it) only while the reader still looks for the query.
  std::optional<std::string> cursor_reply;
  InputSender input;
};

// Holds the pump until its terminal is listed (or the spawn gave up).
class PumpGate {
 public:
  void open(uint32_t id, std::unique_ptr<OutputJournal> journal);
  void abort();
  // False when the spawn gave up.
  bool wait(uint32_t& id, std::unique_ptr<OutputJournal>& journal);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  bool aborted_ = false;
  uint32_t id_ = 0;
  std::unique_ptr<OutputJournal> journal_;
};

// Wakes the terminal's reader when the pump ends (a process that left the
// terminal's session may keep it open and the reader waiting forever).
class ReaderWake {
 public:
  ReaderWake() = default;
  explicit ReaderWake(std::function<void()> fn) : fn_(std::move(fn)) {}
  ReaderWake(ReaderWake&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  ReaderWake& operator=(ReaderWake&&) = delete;
  ~ReaderWake() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

struct PumpState {
  // First, so that it fires after the receiver is gone.
  ReaderWake reader_wake;
  Receiver<PumpMessage> rx;
  TerminalManager manager;
  std::shared_ptr<TerminalOutput> output;
  std::shared_ptr<PumpGate> gate;
};

std::string cursor_position_reply(uint16_t row, uint16_t col);

void pty_reader_loop(ReaderState st);
void terminal_child_waiter(std::shared_ptr<platform::PtyProcess> child, Sender<PumpMessage> pump);
void terminal_output_pump(PumpState st);

// "pty://exit" through the manager's sink.
void emit_pty_exit(const app::EventSink& sink, const PtyExit& e);

}  // namespace velmor::terminal
