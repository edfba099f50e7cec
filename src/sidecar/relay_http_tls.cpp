// HTTP connections to the relay over TLS.
#include "sidecar/http_session.h"

namespace velmor::sidecar {

// Keeps no reference to the session: once run() returns, it lives only as long as its own pending
// operations hold it.
void serve_http(TlsStream&& stream, std::shared_ptr<Listener> listener, std::shared_ptr<RelayServer::Impl> server,
                std::string address, std::shared_ptr<PeerGate::Ticket> ticket) {
  std::make_shared<HttpSession<TlsStream>>(std::move(stream), std::move(listener), std::move(server),
                                           std::move(address), std::move(ticket))
      ->run();
}

}  // namespace velmor::sidecar
