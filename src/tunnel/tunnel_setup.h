// How setup resolves the tunnel's paths and builds the supervisor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "tunnel/supervisor.h"

namespace velmor::app {
class AppHandle;
}

namespace velmor::tunnel {

// Where the paths come from; each is a value or the text of why it is missing.
struct TunnelPathSources {
  std::function<std::optional<std::string>(const char*)> getenv;  // environment lookup
  Result<std::filesystem::path> executable = text_error("sem executável");
  Result<std::filesystem::path> resource_dir = text_error("sem recursos");
  Result<std::filesystem::path> local_data_dir = text_error("sem dados locais");
  // Finds a program on PATH (Debian's tor when the resource folder has none).
  std::function<std::optional<std::string>(const std::string&)> find_program;
};

struct TunnelPaths {
  std::filesystem::path sidecar_path;
  std::filesystem::path tor_path;
  std::filesystem::path state_dir;
  std::filesystem::path api_key_file;
};

// The sidecar, tor and state paths, or the failure text. A sidecar failure is
// also logged as "[tunnel] sidecar não encontrado: <text>".
Result<TunnelPaths> resolve_tunnel_paths(const TunnelPathSources& sources);

// The sources of this process (its environment, /proc/self/exe, the program's
// folders and PATH); the resource folder is given by the caller.
TunnelPathSources process_path_sources(Result<std::filesystem::path> resource_dir);

// An event sink that emits through the application handle.
TunnelEventSink app_event_sink(std::shared_ptr<app::AppHandle> app);

}  // namespace velmor::tunnel

namespace velmor::tunnel {

// What setup hands over for the tunnel once the bridge is listening.
struct TunnelWiring {
  std::shared_ptr<app::AppHandle> app;
  BridgeLink bridge;
  std::shared_ptr<TunnelObserver> observer;  // the bridge's device registry
  KeepAwakeSender keep_awake;                // none when the worker did not start
  Result<std::filesystem::path> resource_dir = text_error("sem recursos");
};

// Builds the supervisor at rest (no sidecar yet). When a path cannot be
// resolved it logs "[rede] indisponivel: <text>" and gives none.
std::shared_ptr<TunnelSupervisor> build_tunnel_supervisor(TunnelWiring wiring);

}  // namespace velmor::tunnel
