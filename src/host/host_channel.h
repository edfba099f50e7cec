// An output channel to the page. The core queues messages from any thread; the
// page pulls them in order with one long-poll request at a time, and each answer
// carries every message queued so far as frames: 1 byte kind (0 JSON, 1 bytes),
// 4 bytes little-endian length, the payload.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>

#include "app/output_channel.h"

namespace velmor::host {

class GtkHost;

class HostChannel : public app::OutputChannel, public std::enable_shared_from_this<HostChannel> {
 public:
  HostChannel(uint32_t id, std::weak_ptr<GtkHost> host) : id_(id), host_(std::move(host)) {}
  ~HostChannel() override;

  uint32_t id() const override { return id_; }
  bool send_bytes(std::string_view bytes) override;
  bool send_json(const nlohmann::json& value) override;
  bool closed() const override;

  // Main thread: the page's poll. Answered at once when messages wait, else held.
  void park(WebKitURISchemeRequest* req);
  // Main thread: the page is gone.
  void close();

 private:
  bool queue(uint8_t kind, std::string_view payload);
  void flush();                 // main thread
  void expire(uint64_t generation);  // main thread

  const uint32_t id_;
  std::weak_ptr<GtkHost> host_;
  mutable std::mutex mu_;
  std::string frames_;
  bool closed_ = false;
  bool flush_posted_ = false;
  // Main thread only:
  WebKitURISchemeRequest* parked_ = nullptr;
  uint64_t generation_ = 0;
};

}  // namespace velmor::host
