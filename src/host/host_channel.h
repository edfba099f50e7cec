// An output channel to the page. The core queues messages from any thread; the
// page pulls them with long-poll requests (two in flight, so one transfers while
// the page handles the other). Each answer starts with its 8-byte little-endian
// sequence number (the page restores the order) and carries every message
// queued so far as frames: 1 byte kind (0 JSON, 1 bytes), 4 bytes little-endian
// length, the payload.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/output_channel.h"
#include "host/channel_socket.h"

namespace velmor::host {

class HostChannel : public app::OutputChannel, public SocketChannel, public std::enable_shared_from_this<HostChannel> {
 public:
  HostChannel(uint32_t id, std::weak_ptr<app::AppHandle> host) : id_(id), host_(std::move(host)) {}
  ~HostChannel() override;

  uint32_t id() const override { return id_; }
  bool send_bytes(std::string_view bytes) override;
  bool send_json(const nlohmann::json& value) override;
  bool send_ordered(const nlohmann::ordered_json& value) override;
  bool closed() const override;

  // Main thread: the page's poll. Answered at once when messages wait, else held.
  void park(WebKitURISchemeRequest* req);
  // Main thread: the page is gone.
  void close();
  // The socket server's I/O thread: from now on messages go out through this
  // socket (the main thread no longer carries them). One socket per channel.
  bool attach_socket(std::shared_ptr<SocketWriter> socket) override;
  bool accepts_socket() const override;
  std::string take_socket_frames() override;
  void socket_ended(const SocketWriter* socket) override;

 private:
  bool queue(uint8_t kind, std::string_view payload);
  void flush();                  // main thread
  std::string take_frames();     // under mu_
  void expire(uint64_t ticket);  // main thread

  const uint32_t id_;
  std::weak_ptr<app::AppHandle> host_;
  mutable std::mutex mu_;
  std::deque<std::string> frames_;
  size_t queued_ = 0;
  bool closed_ = false;
  bool flush_posted_ = false;
  // Main thread only:
  struct Parked {
    WebKitURISchemeRequest* req;
    uint64_t ticket;
    guint timer = 0;  // the hold's expiry, removed when the poll is answered first
  };
  std::deque<Parked> parked_;
  uint64_t next_ticket_ = 0;
  uint64_t next_seq_ = 0;
  void answer_front(int status, std::string body);

  // Under mu_:
  std::shared_ptr<SocketWriter> socket_;
  bool had_socket_ = false;
};

}  // namespace velmor::host
