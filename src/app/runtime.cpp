#include "app/runtime.h"

namespace velmor::app {

namespace {
thread_local bool t_blocking = false;
}  // namespace

Runtime::BlockingScope::BlockingScope() { t_blocking = true; }
Runtime::BlockingScope::~BlockingScope() { t_blocking = false; }
bool Runtime::on_blocking_thread() { return t_blocking; }

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) {
  boost::asio::post(tasks_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // A task's failure never takes the runtime down; bodies answer their own errors.
    }
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_, [fn = std::move(fn)] {
    BlockingScope scope;
    try {
      fn();
    } catch (...) {
    }
  });
}

void Runtime::shutdown() {
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime();  // NOLINT
  return *rt;
}

}  // namespace velmor::app
