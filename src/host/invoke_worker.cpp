/*
 * Runs queued jobs one at a time on a single thread, and holds two helpers for request input: a
 * bounded stream reader and a strict number parser. post() appends under the mutex and wakes the
 * thread, which takes the oldest job and runs it with the mutex released, so a job may itself
 * post.
 */
#include "host/invoke_worker.h"

#include <chrono>
#include <limits>

#include "app/dispatcher.h"
#include "common/thread_name.h"

namespace velmor::host {

InvokeWorker::InvokeWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}

InvokeWorker::~InvokeWorker() {
  // Jobs still queued when the loop sees the stop are dropped. The jthread joins when it is
  // destroyed, after the job in progress returns.
  thread_.request_stop();
  cv_.notify_all();
}

void InvokeWorker::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void InvokeWorker::run(std::stop_token stop) {
  set_thread_name("invoke-leitura");
  while (!stop.stop_requested()) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, stop, std::chrono::seconds(1), [this] { return !jobs_.empty(); });
      if (jobs_.empty()) continue;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job answers its own request; nothing may end the worker.
    }
  }
}

Result<std::string> read_body_capped(GInputStream* in, size_t limit) {
  std::string out;
  if (!in) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) return text_error("the request body could not be read");
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit; a body of exactly `limit` bytes
    // passes.
    if (out.size() + static_cast<size_t>(n) > limit) return text_error(app::invoke_body_too_large(limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<uint32_t> parse_channel_poll_id(std::string_view digits) {
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps n * 10 far from overflow: "4294967295" passes, "4294967296"
    // fails on its last digit.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace velmor::host
