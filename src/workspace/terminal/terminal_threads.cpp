/*
 * Starts threads through a replaceable launcher and keeps each one beside a flag that its body
 * sets on ending. start() first joins what has finished, so the list does not grow with dead
 * threads. mu_ guards the list and the launcher, while the shared signal's own mutex guards the
 * announcement join_all() waits for.
 */
#include "workspace/terminal/terminal_threads.h"

#include <system_error>

namespace velmor::terminal {

TerminalThreads::TerminalThreads() : launcher_([](std::function<void()> fn) { return std::thread(std::move(fn)); }) {}

TerminalThreads::~TerminalThreads() {
  std::lock_guard lk(mu_);
  for (auto& it : items_) {
    // The last holder may be one of these threads itself.
    if (it.done->load() && it.thread.get_id() != std::this_thread::get_id())
      it.thread.join();
    else
      it.thread.detach();
  }
}

void TerminalThreads::set_launcher(Launcher l) {
  std::lock_guard lk(mu_);
  launcher_ = std::move(l);
}

bool TerminalThreads::start(std::function<void()> fn) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Launcher launch;
  {
    // Copied out so that mu_ is not held while the launcher runs.
    std::lock_guard lk(mu_);
    launch = launcher_;
  }
  std::thread t;
  try {
    t = launch([signal = signal_, done, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;  // release what the body held before announcing the end
      // Storing the flag under the mutex join_all() waits with keeps the wake-up from falling
      // between its test and its sleep.
      std::lock_guard lk(signal->mu);
      done->store(true);
      signal->finished.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard lk(mu_);
  items_.push_back({std::move(t), std::move(done)});
  return true;
}

void TerminalThreads::reap() {
  std::vector<std::thread> finished;
  {
    // Finished threads are moved out under the lock and joined after it, so a join never holds up
    // other users of the list. A body calling this does not join itself, as its flag is still
    // false.
    std::lock_guard lk(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
}

void TerminalThreads::join_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  {
    std::lock_guard lk(mu_);
    // Flags are copied, so threads started after this point are not waited for.
    for (auto& it : items_) flags.push_back(it.done);
  }
  {
    std::unique_lock lk(signal_->mu);
    signal_->finished.wait_for(lk, limit, [&] {
      for (auto& f : flags)
        if (!f->load()) return false;
      return true;
    });
  }
  reap();
}

size_t TerminalThreads::running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& it : items_) n += !it.done->load();
  return n;
}

}  // namespace velmor::terminal
