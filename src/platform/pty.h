// Pseudo-terminals: open one at a size, start one command in it, read its
// output, write its input, resize it, and wait for or kill the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmor::platform {

struct PtySize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// What to start in a pseudo-terminal.
struct PtyCommand {
  std::string program;            // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;  // argv[1..]
  std::string cwd;                // empty: inherit
  std::vector<std::string> env;   // "NAME=value"; the child's whole environment
};

// How a child ended: the exit code, or the signal that ended it (then `code`
// is 128 plus the signal number, as shells report it).
struct PtyExitStatus {
  uint32_t code = 0;
  std::optional<std::string> signal;  // "SIGKILL", ...
};

// The started child. Shared between the thread that waits for it and the
// holders that may kill it; it is reaped exactly once.
class PtyProcess {
 public:
  virtual ~PtyProcess() = default;
  virtual std::optional<uint32_t> pid() const = 0;
  // Blocks until the child has ended. Any number of callers, from any thread,
  // get the same status; the first one reaps the child.
  virtual Result<PtyExitStatus> wait() = 0;
  // Kills the child (never a reaped one). Errors are the system's text.
  virtual Status kill() = 0;
};

// The output side: a blocking byte stream.
class PtyReader {
 public:
  virtual ~PtyReader() = default;
  // Reads at most `cap` bytes; 0 at the end of the stream. A failure (the
  // terminal's last writer is gone) is reported as an error.
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
  // Waits until a read would not block (or would fail), at most `timeout_ms`.
  // False on timeout.
  virtual bool wait_readable(int timeout_ms) = 0;
  // Like read(), but gives up (none) once the waker below has been called,
  // from any thread, before or during the wait.
  virtual std::optional<Result<size_t>> read_unless_woken(char* buf, size_t cap);
  // Callable from any thread, any number of times, also after this reader is gone.
  virtual std::function<void()> waker();
  // What can be read without waiting, at most `cap` bytes: 0 when a read would
  // wait, and also at the end or on a failure, which the next read() reports.
  virtual size_t read_ready(char* /*buf*/, size_t /*cap*/) { return 0; }

 private:
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);
};

// The input side.
class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  virtual Status write_all(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

// The master side of one pseudo-terminal. Releasing it closes the terminal.
class Pty {
 public:
  virtual ~Pty() = default;
  // Starts the command as the terminal's controlling process (once). The child
  // leads its own session and dies with this program.
  virtual Result<std::shared_ptr<PtyProcess>> spawn(const PtyCommand& cmd) = 0;
  // Closes this side's copy of the terminal's slave end (after spawn).
  virtual void release_slave() = 0;
  virtual Result<std::unique_ptr<PtyReader>> reader() = 0;
  virtual Result<std::unique_ptr<PtyWriter>> writer() = 0;
  virtual Status resize(PtySize size) = 0;
};

using PtyOpener = std::function<Result<std::unique_ptr<Pty>>(PtySize)>;

// The system's pseudo-terminals.
Result<std::unique_ptr<Pty>> open_system_pty(PtySize size);

}  // namespace velmor::platform
