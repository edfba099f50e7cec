// One HTTP connection to the relay: the phone page's files, the pairing
// exchange, or the upgrade that becomes a relay; a template over the stream,
// built in relay_http_plain.cpp and relay_http_tls.cpp.
#pragma once

#include "sidecar/relay_parts.h"

namespace velmor::sidecar {

// One HTTP connection: the page's files, the pairing exchange, or the
// upgrade that becomes a relay.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // The object must be owned by a shared_ptr before run is called, because run and the handlers
  // obtain their references through shared_from_this and weak_from_this.
  HttpSession(Stream&& stream, std::shared_ptr<Listener> listener, std::shared_ptr<RelayServer::Impl> server,
              std::string address, std::shared_ptr<PeerGate::Ticket> ticket)
      : stream_(std::move(stream)),
        listener_(std::move(listener)),
        server_(std::move(server)),
        address_(std::move(address)),
        ticket_(std::move(ticket)) {}

  // The eviction callback holds a weak reference: the session owns the ticket, so a strong one
  // stored in it could keep both alive for good. It posts to the stream's executor, so shutdown
  // runs there and not wherever the eviction happened.
  void run() {
    if (ticket_)
      ticket_->on_evict([weak = this->weak_from_this(), ex = lowest(stream_).get_executor()] {
        net::post(ex, [weak] {
          if (auto self = weak.lock()) self->shutdown();
        });
      });
    read();
  }

 private:
  void read() {
    // A request parser serves one message, so each round builds a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    // A header or body over 8 KiB makes the read fail, which closes the connection without a
    // reply.
    parser_->header_limit(8 * 1024);
    parser_->body_limit(8 * 1024);
    lowest(stream_).expires_after(kRequestWaitTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // Reached on a time-out, a closed peer, a malformed request or an exceeded limit alike.
    if (ec) return shutdown();
    // Replaces the allowance for waiting on a request with the one for answering it.
    lowest(stream_).expires_after(kRequestTimeout);
    handle(parser_->release());
  }

  // Routes one request. Host and Origin are checked before anything else, then upgrades, pairing
  // and static files are tried in that order. Each path ends in a response, a hand-over to the
  // relay, or a pairing answer still to come; reading resumes from send, once a response is
  // written.
  void handle(http::request<http::string_body> req) {
    const ServedNames names = listener_->names_copy();
    const std::string host(req[http::field::host]);
    // Left empty when the header is absent, so origin_allowed can tell that apart from a header
    // with an empty value.
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end())
      origin = std::string_view(it->value().data(), it->value().size());
    // A Host or Origin sent twice has no single value: refused, never read as its first one.
    if (req.count(http::field::host) != 1 || req.count(http::field::origin) > 1 || !host_allowed(host, names) ||
        !origin_allowed(origin, host, names))
      return reply(req, http::status::forbidden, "text/plain; charset=utf-8", "Endereço ou origem recusados.", true);
    const std::string target(req.target());
    const std::string path(target_path(target));

    if (websocket::is_upgrade(req)) {
      // "/pty" and "/pty/1" pass, but "/ptyx" does not: rfind with position 0 tests for a prefix
      // that includes the slash.
      if (path != "/pty" && path.rfind("/pty/", 0) != 0)
        return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Caminho desconhecido.", true);
      std::optional<std::string_view> id_header, key_header;
      if (auto it = req.find("x-velmor-device-id"); it != req.end())
        id_header = std::string_view(it->value().data(), it->value().size());
      if (auto it = req.find("x-velmor-device-key"); it != req.end())
        key_header = std::string_view(it->value().data(), it->value().size());
      auto cred = device_credential(target, id_header, key_header);
      std::optional<std::string> bridge_key;
      // The hook turns the phone's id and key into the bridge key. No credential, no hook or a
      // failed check all give the same refusal, so the reply does not tell them apart.
      if (cred && server_->hooks.verify) bridge_key = server_->hooks.verify(cred->id, cred->key);
      if (!bridge_key)
        return reply(req, http::status::forbidden, "text/plain; charset=utf-8", "Dispositivo não autorizado.", true);
      auto bridge = server_->bridge_copy();
      if (!bridge)
        return reply(req, http::status::service_unavailable, "text/plain; charset=utf-8",
                     "A ponte do computador não está disponível.", true);
      // The request deadline must be lifted while the stream is still here, or it would cut off a
      // long-lived relay.
      lowest(stream_).expires_never();
      ticket_.reset();  // a verified phone: it leaves the waiting room for a relay's slot
      // stream_ and req are moved away, so nothing after this may read, reply or shut down through
      // this session.
      start_relay(std::move(stream_), server_, cred->id, *bridge_key, *bridge, listener_->kind, std::move(req));
      return;
    }

    if (path == "/pair") {
      if (req.method() != http::verb::post)
        return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Use POST.", false);
      json body = json::parse(req.body(), nullptr, false);
      if (!body.is_object() || !server_->hooks.pair)
        return reply(req, http::status::bad_request, "application/json", R"({"error":"invalid_request"})", false);
      // The answer may wait for the desktop; it is written on this session's executor.
      auto head = std::make_shared<http::request<http::string_body>>(req.method(), req.target(), req.version());
      // The copy carries what reply needs, the version and keep-alive choice, without holding the
      // body while the desktop decides.
      head->keep_alive(req.keep_alive());
      // Holding self keeps the session alive until the answer comes. Each call writes a response,
      // so the hook must call it once per request.
      auto answer = [self = this->shared_from_this(), head](unsigned status, json a) {
        net::post(lowest(self->stream_).get_executor(), [self, head, status, a = std::move(a)] {
          self->reply(*head, static_cast<http::status>(status), "application/json",
                      a.dump(-1, ' ', false, json::error_handler_t::replace), false);
        });
      };
      const auto wait = server_->hooks.pair(body, listener_->shared_address ? listener_->kind : address_, answer);
      // The hook returns how long the desktop may take. With a wait of 60 s the deadline is 60 s
      // plus kRequestTimeout, leaving time to write an answer given at the last moment.
      lowest(stream_).expires_after(kRequestTimeout + wait);
      return;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Método não aceito.", false);
    const auto root = server_->static_copy();
    std::optional<std::filesystem::path> file;
    // With no page folder set, file stays empty and the request ends as not found.
    if (!root.empty()) file = static_file(root, target);
    if (!file) return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Não encontrado.", false);
    beast::error_code fec;
    http::file_body::value_type body;
    body.open(file->c_str(), beast::file_mode::scan, fec);
    if (fec) return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Não encontrado.", false);
    // Taken before the body is moved into the response below, and used by HEAD and GET alike.
    const auto size = body.size();
    // HEAD sends the headers a GET would, including the file's real length, with no body; the
    // opened file is closed on return.
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      common_headers(res);
      res.set(http::field::content_type, content_type(*file));
      res.content_length(size);
      res.keep_alive(req.keep_alive());
      return send(std::move(res));
    }
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    common_headers(res);
    res.set(http::field::content_type, content_type(*file));
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    send(std::move(res));
  }

  void reply(const http::request<http::string_body>& req, http::status status, const std::string& type,
             std::string text, bool close) {
    http::response<http::string_body> res{status, req.version()};
    common_headers(res);
    res.set(http::field::content_type, type);
    // close ends the connection even if the client asked to keep it: need_eof then holds in send,
    // which shuts down rather than reading again.
    res.keep_alive(!close && req.keep_alive());
    res.body() = std::move(text);
    res.prepare_payload();
    send(std::move(res));
  }

  template <class Body>
  void send(http::response<Body>&& msg) {
    // async_write keeps only a reference to the message, so the handler shares ownership of it
    // until the write completes. The next read starts from that handler, which keeps responses in
    // request order.
    auto res = std::make_shared<http::response<Body>>(std::move(msg));
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) return self->shutdown();
      self->read();
    });
  }

  // Closing cancels a pending read or write, whose handler then comes here again with an error;
  // the error from the socket shutdown is therefore ignored.
  void shutdown() {
    beast::error_code ec;
    lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream_).close();
  }

  Stream stream_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<RelayServer::Impl> server_;
  std::string address_;
  std::shared_ptr<PeerGate::Ticket> ticket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace velmor::sidecar
