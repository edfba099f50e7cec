// One task per admitted socket: the WebSocket upgrade with the bridge's check,
// the hello, the device check, the welcome, then the connection loop (phone
// messages, the outgoing queue, pings, detached channels) and the clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/bridge_server.h"
#include "common/peer_gate.h"

namespace velmor::bridge {

// An authenticated connection's slot (released when the task lets it go) and
// its connection number.
struct Promotion {
  std::shared_ptr<void> permit;
  uint64_t number = 0;
};

// What every connection task shares with the listener.
struct ConnectionContext {
  BridgeConfig config;
  std::shared_ptr<BridgeSessions> sessions;
  std::shared_ptr<PairedDevices> devices;
  CallIntakeFactory intake;
  std::function<void(uint64_t)> detach_subscriber;
  ConnectionTimings timings;
  std::function<void(const std::string&)> log;
  // The waiting room of sockets before the upgrade check.
  std::shared_ptr<PeerGate> waiting;
  // A slot among the authenticated connections, or none when all are taken.
  std::function<std::optional<Promotion>()> promote;
};

// Starts the task on the socket's executor, in the waiting room until its
// upgrade passes the check and it takes an authenticated slot.
void start_connection_task(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context);

}  // namespace velmor::bridge
