// One task per admitted socket: the WebSocket upgrade with the bridge's check,
// the hello, the device check, the welcome, then the connection loop (phone
// messages, the outgoing queue, pings, detached channels) and the clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/bridge_server.h"

namespace velmor::bridge {

// What every connection task shares with the listener.
struct ConnectionContext {
  BridgeConfig config;
  std::shared_ptr<BridgeSessions> sessions;
  std::shared_ptr<PairedDevices> devices;
  CallIntakeFactory intake;
  std::function<void(uint64_t)> detach_subscriber;
  ConnectionTimings timings;
  std::function<void(const std::string&)> log;
};

// Starts the task on the socket's executor. `permit` is the connection slot,
// released when the task ends.
void start_connection_task(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context,
                           std::shared_ptr<void> permit, uint64_t number);

}  // namespace velmor::bridge
