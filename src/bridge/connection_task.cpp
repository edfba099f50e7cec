/*
 * Takes an accepted socket through one phone connection: a raw read of the upgrade request, the
 * bridge's check, the WebSocket accept, one hello, the welcome, then serving until there is a
 * reason to stop. A step that fails ends the run, which closes the socket and gives back the
 * waiting place and slot. While serving, one coroutine reads phone texts into the intake and
 * another writes, fed by the outgoing queue, the ping schedule and lagging channels. They share
 * plain members and a timer whose cancellation is the wake-up, so both run on the task's executor;
 * producers elsewhere post to it.
 */
#include "bridge/connection_task.h"
#include "common/secret_compare.h"

#include <atomic>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/protocol.h"
#include "common/header_block.h"

namespace velmor::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

constexpr size_t kReadBufferBytes = 131'072;
constexpr size_t kWriteBufferBytes = 131'072;
// Bounds both the raw read and the parser, so the two agree on the longest header block.
constexpr size_t kMaxRequestHeaderBytes = 16 * 1024;

std::string_view view_of(beast::string_view v) { return {v.data(), v.size()}; }

// What RFC 6455 asks of an opening request before the bridge's own check; a
// request that fails it gets no answer at all.
bool rfc6455_upgrade(const http::request<http::empty_body>& req) {
  if (!websocket::is_upgrade(req)) return false;  // GET, HTTP/1.1+, Connection: Upgrade, Upgrade: websocket
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") return false;
  auto key = req.find(http::field::sec_websocket_key);
  // The key is normally 16 bytes in base64, which is 24 characters; a longer one is refused, a
  // shorter one passes here.
  return key != req.end() && !key->value().empty() && key->value().size() <= 24;
}

// A close frame holds at most 125 bytes and the code takes 2 of them, so the reason must fit in
// 123.
websocket::close_reason make_close(uint16_t code, std::string_view reason) {
  websocket::close_reason r;
  r.code = code;
  r.reason.assign(reason.data(), reason.size());
  return r;
}

// Who the phone turned out to be, for the welcome.
struct Admission {
  std::string auth;
  std::optional<std::string> device_id;
  std::optional<DeviceIdentity> device;
  std::optional<DeviceIdentity> desktop;
};

// Timer and eviction callbacks hold weak pointers, so a pending wait does not keep a finished task
// alive; the coroutines hold strong ones. Apart from the atomic poke flag, the state has no
// locking and must be touched on the executor only.
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
 public:
  ConnectionTask(tcp::socket socket, std::shared_ptr<const ConnectionContext> context)
      : executor_(socket.get_executor()),
        ws_(std::move(socket)),
        ctx_(std::move(context)),
        write_timer_(executor_),
        hello_timer_(executor_),
        notify_timer_(executor_),
        rng_(static_cast<std::minstd_rand::result_type>(Clock::now().time_since_epoch().count())) {}

  // Takes a place in the waiting room; pushed out, the task loses its socket.
  void wait_in(PeerGate& room) {
    error_code ec;
    auto remote = ws_.next_layer().remote_endpoint(ec);
    // A peer that has already gone has no readable address; such connections enter the room under
    // the common name "?".
    ticket_ = room.enter(ec ? std::string("?") : remote.address().to_string());
    ticket_->on_evict([weak = weak_from_this(), executor = executor_] {
      // The eviction may be triggered from another connection's arrival, so the socket is closed
      // in a posted step on this task's own executor.
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->abort_socket();
      });
    });
  }

  net::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      std::optional<Admission> admitted;
      if (co_await handshake()) admitted = co_await await_hello();
      if (admitted) {
        const std::string welcome = welcome_frame(admitted->auth, admitted->device, admitted->desktop);
        if (co_await write_frame(false, welcome)) co_await serve(*admitted);
      }
    } catch (...) {
      // A task never takes the listener down with it.
    }
    // Reached on success, failure and exception alike. The socket is closed before the places are
    // given back; either one may already be empty, and resetting it again does nothing.
    abort_socket();
    ticket_.reset();
    permit_.reset();
  }

 private:
  void log(const std::string& line) const {
    if (ctx_->log) ctx_->log(line);
  }

  void abort_socket() {
    error_code ignored;
    ws_.next_layer().close(ignored);
  }

  // Every frame the task writes is bounded: a phone that stops reading loses
  // its socket when the limit passes.
  void arm_write_deadline() {
    write_timer_.expires_after(ctx_->timings.write);
    write_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      // Cancelling the timer, or arming it anew, ends the old wait with an error, so only a limit
      // that really passed closes the socket.
      if (ec) return;
      if (auto self = weak.lock()) self->abort_socket();
    });
  }

  net::awaitable<bool> write_frame(bool binary, const std::string& data) {
    arm_write_deadline();
    error_code ec;
    ws_.binary(binary);
    // The buffer only points at the data, so the caller's string must live until this returns;
    // callers pass a named string, not a temporary.
    co_await ws_.async_write(net::buffer(data), net::redirect_error(net::use_awaitable, ec));
    write_timer_.cancel();
    co_return !ec;
  }

  net::awaitable<bool> write_ping() {
    arm_write_deadline();
    error_code ec;
    // Success means only that the ping was sent. The phone's answer arrives through the control
    // callback, which updates last_pong_.
    co_await ws_.async_ping(websocket::ping_data("\x01"), net::redirect_error(net::use_awaitable, ec));
    write_timer_.cancel();
    co_return !ec;
  }

  net::awaitable<void> write_close(const websocket::close_reason& reason) {
    arm_write_deadline();
    error_code ec;
    // This completes only after the phone's answering close frame, so the write limit covers that
    // wait as well as the send.
    co_await ws_.async_close(reason, net::redirect_error(net::use_awaitable, ec));
    write_timer_.cancel();
  }

  net::awaitable<bool> handshake() {
    net::steady_timer deadline(executor_);
    // One limit covers the header read, the check, a refusal's answer and the accept. Returning
    // early destroys the timer, which cancels its wait.
    deadline.expires_after(ctx_->timings.handshake);
    deadline.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->abort_socket();
    });

    // The header block is read raw: the check sees each header's first value
    // exactly as sent (a trailing blank stays part of it).
    std::string raw;
    error_code ec;
    // A block without its empty line within the size limit ends in an error, and the connection
    // closes unanswered.
    const size_t header_bytes =
        co_await net::async_read_until(ws_.next_layer(), net::dynamic_buffer(raw, kMaxRequestHeaderBytes), "\r\n\r\n",
                                       net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return false;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.put(net::buffer(raw.data(), header_bytes), ec);
    // A request that announces a body leaves the parser unfinished and is dropped here.
    if (ec || !parser.is_done()) co_return false;
    const auto& req = parser.get();
    if (!rfc6455_upgrade(req)) co_return false;

    const std::string_view header_block(raw.data(), header_bytes);
    // Both lookups read from views into raw, so raw must stay unchanged while the check uses them.
    // The second one reports a header that is repeated or folded over several lines.
    UpgradeRequest view{view_of(req.target()),
                        [header_block](std::string_view name) -> std::optional<std::string_view> {
                          auto field = find_header(header_block, name);
                          if (field.count == 0) return std::nullopt;
                          return field.value;
                        },
                        [header_block](std::string_view name) {
                          auto field = find_header(header_block, name);
                          return field.count > 1 || field.folded;
                        }};
    outcome_ = bridge_upgrade_check(view, ctx_->config);
    if (outcome_.refusal) {
      // The exact answer: status line, empty line, text; then the end of the stream.
      const std::string answer = refusal_answer(*outcome_.refusal);
      co_await net::async_write(ws_.next_layer(), net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
      // Ends only the sending side, so the phone reads the whole text and then the end of the
      // stream; run() closes the rest.
      ws_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
      co_return false;
    }
    // Past the check the connection leaves the waiting room for a slot of
    // its own; when every slot is taken it is closed without an answer.
    auto promotion = ctx_->promote ? ctx_->promote() : std::nullopt;
    if (!promotion) co_return false;
    permit_ = std::move(promotion->permit);
    number_ = promotion->number;
    ticket_.reset();

    // The stream's own timeouts stay off during the accept because the handshake deadline above
    // already bounds it.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.auto_fragment(false);
    // Control frames are noticed only while a read is in progress, so pongs count only because the
    // read loop keeps one pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) last_pong_ = Clock::now();
      // A phone that said goodbye gives its slot back at once; the stream's
      // end only has the close limit left to come.
      if (kind == websocket::frame_type::close) permit_.reset();
    });
    // The request was already read from the socket, so the parsed copy is passed in rather than
    // read again.
    co_await ws_.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    deadline.cancel();
    if (ec) co_return false;
    // Bounds the closing handshake (ours or the phone's) and the wait for the
    // peer's end of the stream after it; nothing else.
    ws_.set_option(websocket::stream_base::timeout{ctx_->timings.close, websocket::stream_base::none(), false});
    co_return true;
  }

  void hello_timed_out() {
    // Two flags settle the race between hello and timer: whichever side sets its flag first wins,
    // and the other steps back, so only one of them writes a close frame.
    if (hello_done_) return;
    hello_late_ = true;
    net::co_spawn(
        executor_,
        [self = shared_from_this()]() -> net::awaitable<void> {
          try {
            const auto close_frame = make_close(kCloseRefused, kRefusedReason);
            co_await self->write_close(close_frame);
          } catch (...) {
          }
          self->abort_socket();
        },
        net::detached);
  }

  net::awaitable<std::optional<Admission>> await_hello() {
    hello_timer_.expires_after(ctx_->timings.hello);
    hello_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->hello_timed_out();
    });
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (hello_late_) co_return std::nullopt;  // the refusal is already on its way
    hello_done_ = true;
    hello_timer_.cancel();

    uint16_t refusal = 0;
    std::optional<Admission> admitted;
    std::optional<Incoming> incoming;
    // A failed read, a binary message and a text that does not parse all leave this empty and end
    // in the same refusal as a call sent before the hello.
    if (!ec && ws_.got_text()) incoming = parse_incoming(beast::buffers_to_string(buffer.data()));
    const Hello* hello = incoming ? std::get_if<Hello>(&*incoming) : nullptr;
    if (!hello) {
      refusal = kCloseRefused;
    } else if (hello->version != 1) {
      refusal = kCloseVersion;
    } else {
      const bool by_device = outcome_.auth == "device";
      // The lookup also runs without a device id, because the welcome needs the desktop's identity
      // in either case.
      auto found = ctx_->devices->lookup_paired_device(by_device ? outcome_.device_id : std::nullopt);
      Admission a{outcome_.auth, std::nullopt, std::nullopt, found.desktop};
      if (by_device) {
        if (found.device && outcome_.device_key &&
            velmor::constant_time_equal(*outcome_.device_key, found.device->deviceKey)) {
          a.device_id = outcome_.device_id;
          a.device = DeviceIdentity{found.device->id, found.device->name};
          admitted = std::move(a);
        } else {
          refusal = kCloseRefused;
        }
      } else {
        admitted = std::move(a);
      }
    }
    if (refusal != 0) {
      const auto close_frame = make_close(refusal, kRefusedReason);
      co_await write_close(close_frame);
    }
    co_return admitted;
  }

  // Producers on any thread wake the loop through the executor.
  void poke() {
    // Many pushes share one posted wake-up: the first of 100 sets the flag and posts, and the
    // other 99 return here until that post has run.
    if (poke_posted_.exchange(true)) return;
    net::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared before the cancel, so a push from now on posts again. If the main loop is busy
        // writing, the cancel does nothing, and the loop looks at its sources anyway before it
        // next waits.
        self->poke_posted_.exchange(false);
        self->notify_timer_.cancel();
      }
    });
  }

  net::awaitable<void> serve(const Admission& admitted) {
    conn_ = std::make_shared<BridgeConnection>(admitted.device_id, number_);
    if (conn_->device_id) log("Ponte conectada ao dispositivo " + *conn_->device_id);
    ctx_->sessions->register_connection(number_, conn_);
    auto poke_fn = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->poke();
    };
    // A push or wake that came before these callbacks is not lost, since the main loop checks the
    // state itself before its first wait.
    conn_->wake.set_waker(poke_fn);
    conn_->outgoing.set_on_push(poke_fn);

    std::string reason;
    auto made = ctx_->intake ? ctx_->intake(conn_) : unavailable_call_intake()(conn_);
    // Without an intake neither loop starts, but finish() still runs to undo the registration,
    // with an empty reason.
    if (made.ok() && made.value()) {
      intake_ = std::move(made.value());
      last_pong_ = Clock::now();
      next_tick_ = last_pong_ + ctx_->timings.ping_period;
      net::co_spawn(executor_, read_loop(), net::detached);
      reason = co_await main_loop();
    }
    co_await finish(reason);
  }

  // The only reader of the socket. Once it has a close reason it keeps a read
  // pending (discarding what comes) so that the closing handshake completes
  // through it; it ends when the stream does.
  net::awaitable<void> read_loop() {
    auto self = shared_from_this();
    try {
      beast::flat_buffer buffer;
      buffer.reserve(kReadBufferBytes);
      for (;;) {
        error_code ec;
        // Drops the previous message but keeps the memory for the next one.
        buffer.consume(buffer.size());
        co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          report_reader_end(ec == websocket::error::closed ? "fechado pelo celular" : "socket fechado pelo celular");
          break;
        }
        if (reader_done_) continue;
        if (ws_.got_binary()) {
          report_reader_end("quadro inesperado");
          continue;
        }
        std::optional<std::string> close;
        try {
          close = intake_->handle_phone_text(beast::buffers_to_string(buffer.data()));
        } catch (...) {
          close = "mensagem fora do protocolo";
        }
        if (close) report_reader_end(std::move(*close));
      }
    } catch (...) {
      report_reader_end("socket fechado pelo celular");
    }
  }

  void report_reader_end(std::string reason) {
    // The first reason stands; the read error that follows a closing handshake must not replace
    // it.
    if (reader_done_) return;
    reader_reason_ = std::move(reason);
    reader_done_ = true;
    notify_timer_.cancel();
  }

  // The loop: the first ready of four sources, polled from a random start.
  net::awaitable<std::string> main_loop() {
    const auto period = ctx_->timings.ping_period;
    for (;;) {
      const auto now = Clock::now();
      const bool ready[4] = {conn_->wake.pending(), now >= next_tick_, !conn_->outgoing.empty(), reader_done_};
      const unsigned start = static_cast<unsigned>(rng_() % 4);
      int pick = -1;
      // With start 2 and only the tick (1) and the reader's end (3) ready, the order 2, 3 picks 3;
      // start 0 would pick 1. A queue that never empties therefore cannot keep pings or a close
      // waiting for good.
      for (unsigned i = 0; i < 4 && pick < 0; ++i)
        if (ready[(start + i) % 4]) pick = static_cast<int>((start + i) % 4);
      if (pick < 0) {
        notify_timer_.expires_at(next_tick_);
        error_code ec;
        // The error is not looked at: a tick that fell due and a cancelled wait both just lead to
        // another look at the sources.
        co_await notify_timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      switch (pick) {
        case 0:
          conn_->wake.take();
          co_return "encerrada pelo desktop";
        case 1:
          // With a period of 10 s, a tick due at 100 s and the time now 125 s, the ticks for 100,
          // 110 and 120 are all ready.
          next_tick_ += period;  // late ticks come at once, one after another
          // Tested before the new ping goes out, so silence is measured against earlier pings.
          if (Clock::now() - last_pong_ >= ctx_->timings.pong_silence) co_return "dois pings sem resposta";
          if (!co_await write_ping()) co_return "falha ao enviar ping";
          if (auto r = co_await send_detached_notices()) co_return *r;
          break;
        case 2: {
          auto message = conn_->outgoing.try_pop();
          if (!message) break;
          if (!co_await write_frame(message->binary, message->data)) co_return "falha ao enviar quadro";
          if (auto r = co_await send_detached_notices()) co_return *r;
          break;
        }
        default:
          co_return reader_reason_;
      }
    }
  }

  net::awaitable<std::optional<std::string>> send_detached_notices() {
    // Written straight to the socket, as a full queue may be the very reason for the notice. This
    // runs after a queued message or a ping, so a channel marked while the queue is idle waits for
    // the next of these.
    for (uint32_t channel : conn_->take_lagging()) {
      const std::string notice = detached_notice(channel);
      if (!co_await write_frame(false, notice)) co_return std::string("falha ao avisar canal atrasado");
      log("Ponte: canal " + std::to_string(channel) + " desligado por fila cheia; a pagina religa a sessao.");
    }
    co_return std::nullopt;
  }

  net::awaitable<void> finish(const std::string& reason) {
    conn_->close_from_desktop();
    ctx_->sessions->unregister_connection(number_);
    if (ctx_->detach_subscriber) {
      // A failing detach must not stop the close frame and the clean-up below.
      try {
        ctx_->detach_subscriber(conn_->subscriber_id);
      } catch (...) {
      }
    }
    if (conn_->device_id) log("Ponte encerrada para o dispositivo " + *conn_->device_id + ": " + reason);
    auto frame = conn_->take_close_frame();
    // Built before the co_await: no temporaries inside the awaited expression.
    websocket::close_reason close_frame;
    // Without a stored frame the default reason stays, which sends a close frame with no code or
    // text.
    if (frame) close_frame = make_close(frame->code, frame->reason);
    co_await write_close(close_frame);
    // Empty when the factory failed, so there may be nothing to close.
    if (intake_) intake_->close();
    conn_->wake.set_waker(nullptr);
    conn_->outgoing.close();
  }

  net::any_io_executor executor_;
  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<const ConnectionContext> ctx_;
  // Held only while in the waiting room; a promoted connection holds the permit instead.
  std::shared_ptr<PeerGate::Ticket> ticket_;
  std::shared_ptr<void> permit_;
  uint64_t number_ = 0;
  UpgradeOutcome outcome_;
  net::steady_timer write_timer_;
  net::steady_timer hello_timer_;
  net::steady_timer notify_timer_;
  bool hello_done_ = false;
  bool hello_late_ = false;
  std::shared_ptr<BridgeConnection> conn_;
  std::unique_ptr<CallIntake> intake_;
  Clock::time_point last_pong_{};
  Clock::time_point next_tick_{};
  bool reader_done_ = false;
  std::string reader_reason_;
  // Atomic because producers on other threads set it, unlike the flags above.
  std::atomic<bool> poke_posted_{false};
  std::minstd_rand rng_;
};

}  // namespace

void start_connection_task(tcp::socket socket, std::shared_ptr<const ConnectionContext> context) {
  // Executor and room are copied first, since the next step moves both socket and context away.
  auto executor = socket.get_executor();
  auto room = context->waiting;
  auto task = std::make_shared<ConnectionTask>(std::move(socket), std::move(context));
  // Must follow make_shared: the eviction callback needs a weak pointer, which exists only once
  // the task has a shared owner.
  if (room) task->wait_in(*room);
  net::co_spawn(
      executor, [task]() -> net::awaitable<void> { co_await task->run(); }, net::detached);
}

}  // namespace velmor::bridge
