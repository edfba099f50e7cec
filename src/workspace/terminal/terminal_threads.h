// The threads that serve terminals. Each ends on its own when its terminal
// ends; finished ones are joined at the next start and at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor::terminal {

class TerminalThreads {
 public:
  // Makes a thread; throws std::system_error when the system refuses one.
  using Launcher = std::function<std::thread(std::function<void()>)>;

  TerminalThreads();
  ~TerminalThreads();
  TerminalThreads(const TerminalThreads&) = delete;
  TerminalThreads& operator=(const TerminalThreads&) = delete;

  // Runs `fn` on a new thread. False (and `fn` released unrun) when no thread
  // could be made. Exceptions never leave `fn`'s thread.
  bool start(std::function<void()> fn);
  // Joins every thread that has finished.
  void reap();
  // Waits up to `limit` for every thread to finish and joins those that did.
  void join_all(std::chrono::milliseconds limit);
  size_t running() const;

  void set_launcher(Launcher l);

 private:
  struct Item {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Shared with the threads, which may outlive this object when detached.
  struct Signal {
    std::mutex mu;
    std::condition_variable finished;
  };
  mutable std::mutex mu_;
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::vector<Item> items_;
  Launcher launcher_;
};

}  // namespace velmor::terminal
