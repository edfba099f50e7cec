// An output channel for tests and benchmarks: keeps what the page would get, in
// order, and plays the page's side (gone, slow, answering each batch).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_channel.h"

namespace velmor::fakes {

class RecordingChannel : public app::OutputChannel {
 public:
  struct Message {
    bool json = false;
    std::string bytes;     // a bytes message
    nlohmann::json value;  // a JSON message
  };
  // What the channel keeps; counts are kept always. A flood that nobody reads
  // back would otherwise grow without bound.
  enum class Keep { all, json_only, none };

  explicit RecordingChannel(uint32_t id = 1, Keep keep = Keep::all) : id_(id), keep_(keep) {}

  uint32_t id() const override { return id_; }
  bool send_bytes(std::string_view bytes) override;
  bool send_json(const nlohmann::json& value) override;
  bool closed() const override;

  std::vector<Message> messages() const;
  // Every bytes message kept, concatenated.
  std::string bytes() const;
  std::vector<nlohmann::json> json_messages() const;
  // Bytes taken so far, kept or not.
  size_t byte_count() const;
  size_t message_count() const;

  // Wait at most `timeout_ms` for `pred` to hold; it is looked at again after
  // each change. Given the bytes so far, it runs under the channel's lock.
  bool wait_for(const std::function<bool(const RecordingChannel&)>& pred, int timeout_ms = 5000) const;
  bool wait_for(const std::function<bool(const std::string&)>& pred, int timeout_ms = 5000) const;
  // Until a JSON message that `pred` holds for has come (it runs under the lock).
  bool wait_json(const std::function<bool(const nlohmann::json&)>& pred, int timeout_ms = 5000) const;
  bool wait_bytes(size_t n, int timeout_ms = 5000) const;
  bool wait_messages(size_t n, int timeout_ms = 5000) const;

  // The page goes away: sends fail from now on and the close callbacks run.
  void close();
  // Sends fail and closed() says so, but no close notice comes: only a look
  // at closed() finds out.
  void close_without_notice();
  // While held, sends wait (to look at what happens during a slow send).
  void hold(bool held);
  // Waits until a send is held.
  bool wait_holding(int timeout_ms = 5000) const;

  // Runs for each bytes message taken, on the sending thread and outside the
  // channel's lock (a page that acknowledges each batch as soon as it has it).
  void on_bytes(std::function<void(std::string_view)> fn);

 private:
  // Waits while held; false once closed.
  bool admit(std::unique_lock<std::mutex>& lk);

  const uint32_t id_;
  const Keep keep_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Message> messages_;
  std::string bytes_;  // the bytes messages kept, concatenated
  size_t byte_count_ = 0;
  size_t message_count_ = 0;
  uint64_t changes_ = 0;  // wakes waiters whose condition may now hold
  bool closed_ = false;
  bool held_ = false;
  bool waiting_ = false;
  std::shared_ptr<const std::function<void(std::string_view)>> on_bytes_;
};

}  // namespace velmor::fakes
