/*
 * Plays both ends of a pseudo-terminal in memory: code under test uses the process, reader, writer
 * and Pty objects, while the test drives the FakeTerminal they share. That shared state sits
 * behind one mutex and one condition variable, so the changes that waiters look for are announced
 * with notify_all and the waiters recheck their own conditions. Output goes from emit() through a
 * queue of chunks to the reader, and input goes from the writer into one growing string. The child
 * ends once, by exit() or kill(), which wakes a blocked wait(), read or write. FakePtySystem opens
 * the terminals and keeps them, so a test can still inspect one after its Pty is gone.
 */
#include "fakes/fake_pty.h"

#include <chrono>

namespace velmor::fakes {

namespace {

using platform::PtyExitStatus;

class FakeProcess final : public platform::PtyProcess {
 public:
  FakeProcess(std::shared_ptr<FakeTerminal> t, std::optional<uint32_t> pid) : t_(std::move(t)), pid_(pid) {}
  std::optional<uint32_t> pid() const override { return pid_; }
  // Blocks without a time limit until exit() or kill() has set a status. The status stays in
  // place, so a second call returns the same one at once.
  Result<PtyExitStatus> wait() override {
    std::unique_lock lk(t_->mu);
    t_->cv.wait(lk, [&] { return t_->status.has_value(); });
    t_->was_reaped = true;
    t_->cv.notify_all();
    return *t_->status;
  }
  // Ends the child only if it is still running: after exit(0) the status stays 0 and killed()
  // stays false. Output already queued can still be read after a kill.
  Status kill() override {
    {
      std::lock_guard lk(t_->mu);
      if (t_->status) return ok_status();
      t_->was_killed = true;
      t_->status = PtyExitStatus{137, "SIGKILL"};
      t_->output_closed = true;
    }
    t_->cv.notify_all();
    return ok_status();
  }

 private:
  std::shared_ptr<FakeTerminal> t_;
  std::optional<uint32_t> pid_;
};

class FakeReader final : public platform::PtyReader {
 public:
  explicit FakeReader(std::shared_ptr<FakeTerminal> t) : t_(std::move(t)) {}
  // Hands out at most one chunk per call and never joins two: with "hello" queued and a cap of 3,
  // the first read gives "hel" and the next "lo". The closed flag counts only once the queue is
  // empty, so output written before the end is not lost; after that a read returns 0.
  Result<size_t> read(char* buf, size_t cap) override {
    std::unique_lock lk(t_->mu);
    t_->cv.wait(lk, [&] { return !t_->output.empty() || t_->output_closed; });
    if (t_->output.empty()) return size_t(0);
    auto& front = t_->output.front();
    size_t n = std::min(cap, front.size());
    front.copy(buf, n);
    front.erase(0, n);
    if (front.empty()) t_->output.pop_front();
    t_->cv.notify_all();
    return n;
  }
  // Also true at the end of the output, when the read that follows returns 0 without blocking.
  // False means only that the time ran out.
  bool wait_readable(int timeout_ms) override {
    std::unique_lock lk(t_->mu);
    return t_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return !t_->output.empty() || t_->output_closed; });
  }

 private:
  std::shared_ptr<FakeTerminal> t_;
};

class FakeWriter final : public platform::PtyWriter {
 public:
  explicit FakeWriter(std::shared_ptr<FakeTerminal> t) : t_(std::move(t)) {}
  // The child's end also releases a blocked write, which then fails without storing its bytes. A
  // write after the end fails as well, even if the input was never blocked.
  Status write_all(std::string_view bytes) override {
    std::unique_lock lk(t_->mu);
    // The lock is held from here until the wait gives it up, so a waiting test sees this count
    // raised only when the write really has to wait. The notify wakes wait_writer_held().
    ++t_->writers_held;
    t_->cv.notify_all();
    t_->cv.wait(lk, [&] { return !t_->input_blocked || t_->status.has_value(); });
    --t_->writers_held;
    if (t_->status) return Status::fail_text("Input/output error");
    t_->input_bytes.append(bytes);
    t_->cv.notify_all();
    return ok_status();
  }
  Status flush() override { return ok_status(); }

 private:
  std::shared_ptr<FakeTerminal> t_;
};

class FakePty final : public platform::Pty {
 public:
  FakePty(FakePtySystem& sys, std::shared_ptr<FakeTerminal> t, std::shared_ptr<std::atomic<int>> live)
      : sys_(sys), t_(std::move(t)), live_(std::move(live)) {
    // Counts Pty objects, not children: an ended child still counts as live until its Pty is
    // destroyed.
    ++*live_;
  }
  ~FakePty() override { --*live_; }
  Result<std::shared_ptr<platform::PtyProcess>> spawn(const platform::PtyCommand& cmd) override {
    // Checked before the command is stored, so a failed spawn leaves command() as it was. The
    // failure text is not cleared and applies until the test resets it.
    if (sys_.fail_spawn) return Result<std::shared_ptr<platform::PtyProcess>>::fail_text(*sys_.fail_spawn);
    {
      std::lock_guard lk(t_->mu);
      t_->cmd = cmd;
    }
    return std::shared_ptr<platform::PtyProcess>(std::make_shared<FakeProcess>(t_, sys_.pid));
  }
  void release_slave() override {}
  Result<std::unique_ptr<platform::PtyReader>> reader() override {
    if (sys_.fail_reader) return Result<std::unique_ptr<platform::PtyReader>>::fail_text(*sys_.fail_reader);
    return std::unique_ptr<platform::PtyReader>(std::make_unique<FakeReader>(t_));
  }
  Result<std::unique_ptr<platform::PtyWriter>> writer() override {
    if (sys_.fail_writer) return Result<std::unique_ptr<platform::PtyWriter>>::fail_text(*sys_.fail_writer);
    return std::unique_ptr<platform::PtyWriter>(std::make_unique<FakeWriter>(t_));
  }
  Status resize(platform::PtySize size) override {
    if (sys_.fail_resize) return Status::fail_text(*sys_.fail_resize);
    std::lock_guard lk(t_->mu);
    t_->size_log.push_back(size);
    return ok_status();
  }

 private:
  // A plain reference, so the FakePtySystem must outlive the Pty objects it opened. Its failure
  // texts are read here without a lock; set them before another thread can reach these calls.
  FakePtySystem& sys_;
  std::shared_ptr<FakeTerminal> t_;
  std::shared_ptr<std::atomic<int>> live_;
};

}  // namespace

void FakeTerminal::emit(std::string bytes) {
  {
    std::lock_guard lk(mu);
    output.push_back(std::move(bytes));
  }
  cv.notify_all();
}

void FakeTerminal::exit(uint32_t code, std::optional<std::string> signal) {
  {
    std::lock_guard lk(mu);
    // The first ending wins: exit() after kill() keeps the SIGKILL status.
    if (!status) status = platform::PtyExitStatus{code, std::move(signal)};
    output_closed = true;
  }
  cv.notify_all();
}

void FakeTerminal::block_input(bool blocked) {
  {
    std::lock_guard lk(mu);
    input_blocked = blocked;
  }
  cv.notify_all();
}

bool FakeTerminal::wait_writer_held(int timeout_ms) const {
  std::unique_lock lk(mu);
  // Both conditions matter: after block_input(false) the count can stay above zero until the
  // writer wakes, and that write is no longer held.
  return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return input_blocked && writers_held > 0; });
}

std::string FakeTerminal::input() const {
  std::lock_guard lk(mu);
  return input_bytes;
}

// The predicate runs with the terminal's lock held, so it must judge by its argument alone;
// calling input() from it would lock the same mutex twice.
bool FakeTerminal::wait_input(const std::function<bool(const std::string&)>& pred, int timeout_ms) const {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(input_bytes); });
}

std::vector<platform::PtySize> FakeTerminal::sizes() const {
  std::lock_guard lk(mu);
  return size_log;
}

platform::PtyCommand FakeTerminal::command() const {
  std::lock_guard lk(mu);
  return cmd;
}

bool FakeTerminal::killed() const {
  std::lock_guard lk(mu);
  return was_killed;
}

bool FakeTerminal::reaped() const {
  std::lock_guard lk(mu);
  return was_reaped;
}

bool FakeTerminal::ended() const {
  std::lock_guard lk(mu);
  return status.has_value();
}

size_t FakeTerminal::pending_output() const {
  std::lock_guard lk(mu);
  size_t n = 0;
  for (auto& c : output) n += c.size();
  return n;
}

// The returned function captures this object by pointer and must not be called after the object is
// gone.
platform::PtyOpener FakePtySystem::opener() {
  return [this](platform::PtySize size) -> Result<std::unique_ptr<platform::Pty>> {
    if (fail_open) return Result<std::unique_ptr<platform::Pty>>::fail_text(*fail_open);
    auto t = std::make_shared<FakeTerminal>();
    // No lock is needed, as no other thread can reach the terminal yet. The opening size becomes
    // the first entry of sizes(), ahead of later resizes.
    t->size_log.push_back(size);
    {
      std::lock_guard lk(mu_);
      // Listed before the Pty exists, so wait_opened() can return a moment before live() counts
      // it.
      terminals_.push_back(t);
    }
    cv_.notify_all();
    return std::unique_ptr<platform::Pty>(std::make_unique<FakePty>(*this, t, live_));
  };
}

std::shared_ptr<FakeTerminal> FakePtySystem::terminal(size_t index) const {
  std::lock_guard lk(mu_);
  return index < terminals_.size() ? terminals_[index] : nullptr;
}

std::shared_ptr<FakeTerminal> FakePtySystem::last() const {
  std::lock_guard lk(mu_);
  return terminals_.empty() ? nullptr : terminals_.back();
}

bool FakePtySystem::wait_opened(size_t n, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return terminals_.size() >= n; });
}

size_t FakePtySystem::opened() const {
  std::lock_guard lk(mu_);
  return terminals_.size();
}

}  // namespace velmor::fakes
