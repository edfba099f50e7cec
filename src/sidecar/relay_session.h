// A relayed phone: its WebSocket and the bridge's, piped both ways; a
// template over the phone's stream, built in relay_pipe_plain.cpp and
// relay_pipe_tls.cpp.
#pragma once

#include "sidecar/relay_parts.h"

namespace velmor::sidecar {

// One relayed phone: its WebSocket and the bridge's, frames piped both ways,
// one message in flight per direction (the reader waits for the writer).
template <class Stream>
class RelaySession : public Closable, public std::enable_shared_from_this<RelaySession<Stream>> {
 public:
  // The phone's stream waits in raw_ as plain HTTP until the bridge has accepted. bridge_ takes
  // its executor from the member server_, because the parameter has been moved from by then, so
  // server_ must stay declared above bridge_.
  RelaySession(Stream&& stream, std::shared_ptr<RelayServer::Impl> server, std::string device_id,
               std::string bridge_key, BridgeTarget target, std::string via)
      : raw_(std::move(stream)),
        server_(std::move(server)),
        bridge_(net::make_strand(server_->ioc)),
        device_id_(std::move(device_id)),
        bridge_key_(std::move(bridge_key)),
        target_(std::move(target)),
        via_(std::move(via)) {}

  // Needs a session already held by a shared_ptr, since registration and the handlers use
  // weak_from_this and shared_from_this. It registers before connecting, so a relay still on its
  // way to the bridge already holds a place. The request is kept because the phone's upgrade is
  // answered only later, from on_bridge_ready.
  void start(http::request<http::string_body> req) {
    req_ = std::move(req);
    auto id = server_->add_session(device_id_, this->weak_from_this());
    if (!id) {
      refuse(http::status::service_unavailable, "Conexões demais com o computador.");
      return;
    }
    id_ = *id;
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address(target_.host, ec), target_.port);
    // This deadline covers the TCP connect and the WebSocket handshake together; on_bridge_ready
    // lifts it.
    lowest(bridge_).expires_after(kBridgeConnectTimeout);
    lowest(bridge_).async_connect(ep, [self = this->shared_from_this()](beast::error_code e) { self->on_connect(e); });
  }

  // end() comes first, so reads that finish later see ended_ and stop. If the bridge is still
  // connecting, neither close has an open WebSocket to act on; on_connect then finds ended_ set
  // and answers the phone with 502.
  void shut(uint16_t code, const std::string& reason) override {
    if (ended_) return;
    end();
    close_phone(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
    close_bridge(websocket::close_reason(websocket::close_code::normal));
  }

  // end() leaves id_ set, so after a normal end remove_session gets the same id a second time
  // here. For a relay that failed in on_phone_ready, this is the call that gives the place back.
  ~RelaySession() override {
    if (id_) server_->remove_session(id_);
  }

 private:
  // Answers in plain HTTP, so it works only while raw_ still holds the phone's stream, before
  // on_bridge_ready moves it away. Clearing id_ keeps the destructor from removing the session
  // again. The response lives in a shared_ptr held by the handler, because async_write only refers
  // to it.
  void refuse(http::status status, const std::string& text) {
    if (id_) server_->remove_session(id_);
    id_ = 0;
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    common_headers(*res);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = text;
    res->prepare_payload();
    http::async_write(raw_, *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ec;
      lowest(self->raw_).socket().shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  void on_connect(beast::error_code ec) {
    if (ec || ended_) return refuse(http::status::bad_gateway, "A ponte do computador não está disponível.");
    // Without this, Nagle's algorithm could hold back small messages while earlier data is
    // unacknowledged.
    lowest(bridge_).socket().set_option(tcp::no_delay(true), ec);
    // The stream stores the decorator and runs it when it builds the handshake request, after this
    // method may have returned, so the lambda holds copies of its own.
    const std::string secret = target_.secret;
    const std::string device = device_id_;
    const std::string key = bridge_key_;
    // No Origin: the bridge takes the relay by its secret and device headers alone.
    bridge_.set_option(websocket::stream_base::decorator([secret, device, key](websocket::request_type& r) {
      r.set(http::field::user_agent, "velmor-tunnel");
      r.set("x-velmor-proxy-secret", secret);
      r.set("x-velmor-device-id", device);
      r.set("x-velmor-device-key", key);
    }));
    bridge_.read_message_max(kMaxMessageBytes);
    std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
    bridge_.async_handshake(host + ":" + std::to_string(target_.port), "/pty",
                            [self = this->shared_from_this()](beast::error_code e) { self->on_bridge_ready(e); });
  }

  // The phone's upgrade is accepted only after the bridge's handshake succeeded, so a bridge that
  // refuses can still be reported as an HTTP status.
  void on_bridge_ready(beast::error_code ec) {
    if (ec) return refuse(http::status::bad_gateway, "A ponte do computador recusou a conexão.");
    // The WebSocket stream brings its own timeouts. Left running, the connect deadline would cut
    // the relay in the middle of its work.
    lowest(bridge_).expires_never();
    bridge_.set_option(relay_timeouts(beast::role_type::client));
    // From here on raw_ is moved from, and failures must go through the close methods, not
    // refuse().
    phone_.emplace(std::move(raw_));
    lowest(*phone_).expires_never();
    phone_->set_option(relay_timeouts(beast::role_type::server));
    phone_->read_message_max(kMaxMessageBytes);
    phone_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "velmor-tunnel"); }));
    phone_->async_accept(req_, [self = this->shared_from_this()](beast::error_code e) { self->on_phone_ready(e); });
  }

  void on_phone_ready(beast::error_code ec) {
    // The relay never opened, so ended_ is set directly and session_closed is not called.
    if (ec) {
      ended_ = true;
      close_bridge(websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    // Set before the hook, so that end() reports a close for this open.
    opened_ = true;
    if (server_->hooks.session_opened)
      server_->hooks.session_opened({{"deviceId", device_id_}, {"sessionId", id_}, {"via", via_}});
    // A close frame ends the relay when it arrives: the stream's read only
    // completes once the peer has also ended its TCP stream (or the close
    // limit passed), and the bridge's slot must not wait for that.
    phone_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      // The callback holds a bare this: the stream that stores it belongs to the session, and a
      // shared_ptr here would be a cycle that keeps both alive for good.
      if (kind != websocket::frame_type::close || ended_) return;
      end();
      // The stream answers the peer's close frame itself, so close_phone must not send another.
      phone_closed_ = true;
      close_bridge(phone_->reason());
    });
    bridge_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ended_) return;
      end();
      bridge_closed_ = true;
      close_phone(bridge_.reason());
    });
    // The two directions run as separate loops. Each starts its next read only after its last
    // write finished, so a slow receiver holds back its sender and no queue grows here.
    read_phone();
    read_bridge();
  }

  void read_phone() {
    phone_->async_read(from_phone_,
                       [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_phone_read(e); });
  }
  void read_bridge() {
    bridge_.async_read(from_bridge_,
                       [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_bridge_read(e); });
  }

  void on_phone_read(beast::error_code ec) {
    if (ended_) return;
    if (ec) {
      end();
      phone_closed_ = true;  // it sent its close (answered by the stream) or went away
      // A proper close passes its code and reason on to the bridge; a lost connection has none, so
      // the bridge gets going_away.
      close_bridge(ec == websocket::error::closed ? phone_->reason()
                                                  : websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    // Must be set before the write, so that text stays text and binary stays binary.
    bridge_.binary(phone_->got_binary());
    bridge_writing_ = true;
    bridge_.async_write(from_phone_.data(), [self = this->shared_from_this()](beast::error_code e, size_t) {
      self->bridge_writing_ = false;
      // A read appends to the buffer, so without emptying it the next write would send this
      // message again.
      self->from_phone_.consume(self->from_phone_.size());
      // Tested before ended_: a waiting close implies that ended_ is set, and the other order
      // would return without ever sending it.
      if (self->bridge_close_pending_) return self->do_close_bridge();
      if (self->ended_) return;
      if (e) return self->bridge_failed();
      self->read_phone();
    });
  }

  void on_bridge_read(beast::error_code ec) {
    if (ended_) return;
    if (ec) {
      end();
      bridge_closed_ = true;
      close_phone(ec == websocket::error::closed ? bridge_.reason()
                                                 : websocket::close_reason(websocket::close_code::going_away));
      return;
    }
    phone_->binary(bridge_.got_binary());
    phone_writing_ = true;
    phone_->async_write(from_bridge_.data(), [self = this->shared_from_this()](beast::error_code e, size_t) {
      self->phone_writing_ = false;
      self->from_bridge_.consume(self->from_bridge_.size());
      if (self->phone_close_pending_) return self->do_close_phone();
      if (self->ended_) return;
      // A failed write means the phone is gone, so it is marked closed and only the bridge is
      // told.
      if (e) {
        self->end();
        self->phone_closed_ = true;
        return self->close_bridge(websocket::close_reason(websocket::close_code::going_away));
      }
      self->read_bridge();
    });
  }

  void bridge_failed() {
    end();
    bridge_closed_ = true;
    close_phone(websocket::close_reason(websocket::close_code::going_away));
  }

  // Runs once per relay: the page and the keep-awake hold see one close per open.
  void end() {
    // ended_ is set before the hook runs, so a call that comes back into end() returns at once.
    if (ended_) return;
    ended_ = true;
    if (opened_ && server_->hooks.session_closed)
      server_->hooks.session_closed({{"deviceId", device_id_}, {"sessionId", id_}, {"via", via_}});
    // Gives the place back now; the object itself lives on until its last handler has run.
    if (id_) server_->remove_session(id_);
  }

  // A close may not start while a write is under way on the same stream: it
  // waits for that write to finish.
  void close_phone(websocket::close_reason reason) {
    // phone_ is empty until the bridge has accepted. phone_closed_ is set when a close is first
    // asked for, so the first reason wins and later ones are dropped.
    if (!phone_ || phone_closed_) return;
    phone_closed_ = true;
    phone_reason_ = std::move(reason);
    if (phone_writing_)
      phone_close_pending_ = true;
    else
      do_close_phone();
  }
  void do_close_phone() {
    phone_close_pending_ = false;
    // The empty handler still matters: its self keeps the session and its streams alive until the
    // close is done.
    phone_->async_close(phone_reason_, [self = this->shared_from_this()](beast::error_code) {});
  }
  void close_bridge(websocket::close_reason reason) {
    // is_open() is false until the bridge's handshake has completed, so an earlier call does
    // nothing.
    if (bridge_closed_ || !bridge_.is_open()) return;
    bridge_closed_ = true;
    bridge_reason_ = std::move(reason);
    if (bridge_writing_)
      bridge_close_pending_ = true;
    else
      do_close_bridge();
  }
  void do_close_bridge() {
    bridge_close_pending_ = false;
    bridge_.async_close(bridge_reason_, [self = this->shared_from_this()](beast::error_code) {});
  }

  Stream raw_;
  std::optional<websocket::stream<Stream>> phone_;
  std::shared_ptr<RelayServer::Impl> server_;
  websocket::stream<beast::tcp_stream> bridge_;
  http::request<http::string_body> req_;
  std::string device_id_;
  std::string bridge_key_;
  BridgeTarget target_;
  std::string via_;
  // 0 means not registered.
  uint64_t id_ = 0;
  beast::flat_buffer from_phone_;
  beast::flat_buffer from_bridge_;
  bool opened_ = false;
  bool ended_ = false;
  // True from the start of a write until its handler runs; the close methods read these to decide
  // whether to wait.
  bool phone_writing_ = false, bridge_writing_ = false;
  bool phone_closed_ = false, bridge_closed_ = false;
  bool phone_close_pending_ = false, bridge_close_pending_ = false;
  websocket::close_reason phone_reason_, bridge_reason_;
};

}  // namespace velmor::sidecar
