// The shared task runtime and its pool for blocking work.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmor::app {

class Runtime {
 public:
  Runtime(unsigned task_threads = 8, unsigned blocking_threads = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Fire and forget: runs `fn` on a task thread.
  void spawn(std::function<void()> fn);

  // Runs `fn` on the blocking pool and waits for its value. On a thread of the
  // blocking pool it runs at once (the commands whose long work belongs there
  // are started on that pool, so no task thread waits for them).
  template <class F>
  auto blocking(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_blocking_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    boost::asio::post(blocking_, [task] {
      BlockingScope scope;
      (*task)();
    });
    return fut.get();
  }

  // Posts `fn` to the blocking pool without waiting.
  void spawn_blocking(std::function<void()> fn);

  // Stops accepting work and joins the threads.
  void shutdown();

  // The process-wide runtime, created on first use.
  static Runtime& shared();

  static bool on_blocking_thread();

 private:
  struct BlockingScope {
    BlockingScope();
    ~BlockingScope();
  };
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
};

}  // namespace velmor::app
