// One thread that reads and parses invoke bodies in arrival order, so a large
// body never stalls the window and commands still reach the main thread in the
// order the page sent them (the worker posts each result back in turn).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gio/gio.h>

#include "common/result.h"

namespace velmor::host {

class InvokeWorker {
 public:
  InvokeWorker();
  ~InvokeWorker();
  InvokeWorker(const InvokeWorker&) = delete;
  InvokeWorker& operator=(const InvokeWorker&) = delete;

  // Runs `job` on the worker after every job posted before it.
  void post(std::function<void()> job);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

// Reads a request body stream to its end, at most `limit` bytes (reading stops
// as soon as it is larger), else the error text. A null stream is empty.
Result<std::string> read_body_capped(GInputStream* in, size_t limit);

// The channel id of a poll path ("__channel__/<id>"): decimal digits that fit
// 32 bits, nothing otherwise.
std::optional<uint32_t> parse_channel_poll_id(std::string_view digits);

}  // namespace velmor::host
