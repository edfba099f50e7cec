// A small program around the tunnel supervisor for the integration tests.
//   tunnel_helper hold <sidecar> <state-dir>    starts the sidecar, prints
//       {"helper": pid, "sidecar": pid} and waits to be killed
//   tunnel_helper delete-api-key <state-dir>    runs tunnel_delete_api_key
//       against the desktop's credential store and prints its answer
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/secret_store.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel_commands.h"
#include "tunnel/tunnel_error.h"

using namespace velmor;
using json = nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  tunnel::TunnelConfig cfg;
  if (mode == "hold" && argc == 4) {
    cfg.sidecar_path = argv[2];
    cfg.state_dir = argv[3];
  } else if (mode == "delete-api-key") {
    cfg.state_dir = argv[2];
  } else {
    return 2;
  }
  cfg.api_key_file = cfg.state_dir / "headscale-api-key";
  cfg.parent_pid = static_cast<uint32_t>(::getpid());
  auto sup = tunnel::TunnelSupervisor::create(cfg, nullptr, nullptr, nullptr);
  if (mode == "hold") {
    auto r = tunnel::tunnel_call_blocking(*sup, "echo", json::object());
    if (!r) {
      std::cout << tunnel::serialize_tunnel_error(std::get<TunnelError>(r.error())).dump() << std::endl;
      return 1;
    }
    auto conn = sup->ready_connection();
    std::cout << json{{"helper", ::getpid()}, {"sidecar", conn->child->pid()}}.dump() << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  auto store = platform::make_libsecret_store();
  auto done = tunnel::tunnel_delete_api_key_blocking(*sup, *store, std::chrono::seconds(5));
  if (done)
    std::cout << "null" << std::endl;
  else
    std::cout << tunnel::serialize_tunnel_error(std::get<TunnelError>(done.error())).dump() << std::endl;
  sup->shutdown();
  return 0;
}
