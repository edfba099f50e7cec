// The bridge listener: one TCP port on 127.0.0.1, at most 8 phone connections
// at a time, each run by its own connection task; and the bridge's step of
// setup (phone page folder, secret, port, developer switch, bind). Sockets
// that have not passed the upgrade check wait apart, in a bounded room of
// their own, so that idle or slow peers never take a phone's place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "bridge/call_intake.h"
#include "bridge/device_registry.h"
#include "bridge/upgrade_check.h"
#include "common/result.h"

namespace velmor::bridge {

inline constexpr uint16_t kDefaultBridgePort = 3720;

// The connection's time limits. The defaults are the protocol's; tests shorten them.
struct ConnectionTimings {
  std::chrono::milliseconds handshake{5000};      // upgrade read, checked and answered
  std::chrono::milliseconds close{2000};          // the peer's end of the stream after a close frame
  std::chrono::milliseconds hello{5000};          // first message after the handshake
  std::chrono::milliseconds write{20000};         // every frame the task writes
  std::chrono::milliseconds ping_period{20000};   // first tick one period after the set-up
  std::chrono::milliseconds pong_silence{40000};  // a tick that finds this much silence closes
};

struct BridgeServerOptions {
  ConnectionTimings timings;
  size_t max_connections = 8;
  // Sockets still before the upgrade check; a newcomer beyond this pushes out
  // the oldest of them.
  size_t max_waiting = 64;
  // The phone's calls; none answers every call as not available.
  CallIntakeFactory intake;
  // Run when a connection ends: the phone stops being a subscriber of any
  // terminal and its views go back to the desktop.
  std::function<void(uint64_t subscriber_id)> detach_subscriber;
  // Where the bridge's own bare lines go (the log by default).
  std::function<void(const std::string&)> log;
};

// The running listener and its connection tasks on the bridge's own I/O
// thread. Releasing it closes the listener and ends the thread.
class BridgeServer {
 public:
  virtual ~BridgeServer() = default;
  virtual uint16_t port() const = 0;
  // Connections admitted so far (the next connection number less one).
  virtual uint64_t admitted() const = 0;
  // Connection tasks alive now.
  virtual size_t live_connections() const = 0;
  // Closes the listener, drops the connections and joins the thread.
  virtual void stop() = 0;
};

// Serves on an already bound, listening, non-blocking socket (its descriptor
// is taken over). Logs "Ponte Velmor em ws://127.0.0.1:<port>" once serving.
// The three forwarded events ("pty://exit", "pty://view", "browser://exit")
// reach every connected phone.
std::shared_ptr<BridgeServer> serve_bridge(std::shared_ptr<app::AppHandle> app, int listener_fd, uint16_t port,
                                           BridgeConfig config, std::shared_ptr<BridgeSessions> sessions,
                                           std::shared_ptr<PairedDevices> devices, BridgeServerOptions options);

struct PortChoice {
  uint16_t port = kDefaultBridgePort;
  bool from_environment = false;
};
// VELMOR_BRIDGE_PORT as read (none when unset or not valid text): an optional
// "+" and decimal digits, 1 to 65535; anything else is the default port.
PortChoice bridge_port_from(const std::optional<std::string>& value);
// True when an argument is exactly "--dev-open-bridge".
bool dev_open_switch(const std::vector<std::string>& args);

// The bound listener: its descriptor and port.
struct BoundListener {
  int fd = -1;
  uint16_t port = 0;
};
// Binds 127.0.0.1 at the chosen port; a default port that is taken falls back
// to a free loopback port (with the log line). Errors are the fixed texts.
Result<BoundListener> bind_bridge_listener(PortChoice choice, const std::function<void(const std::string&)>& log_line);

// The phone page folder: the resource folder's "mobile", which must hold the
// file "mobile.html", in canonical form.
Result<std::filesystem::path> locate_mobile_folder(const Result<std::filesystem::path>& resource_folder);

// The program's resource folder: the folder of the running program.
Result<std::filesystem::path> program_resource_folder();

struct BridgeStartInputs {
  Result<std::filesystem::path> resource_folder = text_error("no resource folder");
  std::vector<std::string> args;         // the command line, program path included
  std::optional<std::string> port_text;  // VELMOR_BRIDGE_PORT
};

// What setup hands on to the tunnel supervisor.
struct StartedBridge {
  std::filesystem::path mobile_folder;
  std::string secret;  // never logged, never returned by a command
  uint16_t port = 0;
  std::shared_ptr<BridgeSessions> sessions;
  std::shared_ptr<PairedDevices> devices;
  std::shared_ptr<BridgeServer> server;
};

// The bridge's step of setup: folder, secret, port, switch, bind, serve. The
// error is the text setup logs after "[rede] indisponivel: ".
Result<StartedBridge> start_bridge(std::shared_ptr<app::AppHandle> app, const BridgeStartInputs& inputs,
                                   BridgeServerOptions options);

}  // namespace velmor::bridge
