// The relay of a phone connected over TLS (the LAN way).
#include "sidecar/relay_session.h"

namespace velmor::sidecar {

void start_relay(TlsStream&& stream, std::shared_ptr<RelayServer::Impl> server, std::string device_id,
                 std::string bridge_key, BridgeTarget target, std::string via, http::request<http::string_body> req) {
  std::make_shared<RelaySession<TlsStream>>(std::move(stream), std::move(server), std::move(device_id),
                                            std::move(bridge_key), std::move(target), std::move(via))
      ->start(std::move(req));
}

}  // namespace velmor::sidecar
