/*
 * Turns environment overrides, the location of the running executable and the application's
 * folders into the tunnel's paths, then creates a supervisor configured with them. The lookups sit
 * in one struct of functions and results: process_path_sources fills it from the real process, and
 * resolve_tunnel_paths works on whatever it is handed. Paths are resolved in the order sidecar,
 * tor, state folder, and the first failure ends the work, so build_tunnel_supervisor gets a
 * complete set or an error.
 */
#include "tunnel/tunnel_setup.h"

#include <cstdlib>
#include <unistd.h>

#include "app/app_handle.h"
#include "app/log.h"
#include "common/folders.h"
#include "platform/process/spawn.h"

namespace velmor::tunnel {

namespace fs = std::filesystem;

namespace {

// An override is returned as given, without looking whether the file exists. A variable set to an
// empty string still counts as set and fails the absolute test. Without an override,
// /opt/velmor/bin/velmor gives /opt/velmor/bin/velmor-tunnel.
Result<fs::path> resolve_sidecar(const TunnelPathSources& src) {
  if (auto env = src.getenv("VELMOR_TUNNEL_BIN")) {
    fs::path p(*env);
    if (!p.is_absolute()) return text_error("VELMOR_TUNNEL_BIN precisa ser absoluto");
    return p;
  }
  if (!src.executable) return text_error("executável do Velmor indisponível: " + error_text(src.executable.error()));
  auto dir = src.executable->parent_path();
  if (dir.empty()) return text_error("o executável do Velmor não tem diretório");
  return dir / "velmor-tunnel";
}

Result<fs::path> resolve_tor(const TunnelPathSources& src) {
  if (auto env = src.getenv("VELMOR_TOR_BIN")) {
    fs::path p(*env);
    if (!p.is_absolute()) return text_error("VELMOR_TOR_BIN precisa ser absoluto");
    return p;
  }
  if (!src.resource_dir)
    return text_error("diretório de recursos indisponível: " + error_text(src.resource_dir.error()));
  fs::path bundled = *src.resource_dir / "tor" / "tor";
  // With an error code, exists() answers false for a path it cannot examine instead of throwing,
  // so an unreadable resource folder also leads to the PATH lookup.
  std::error_code ec;
  // A tor shipped with the program wins; otherwise Debian's, and the bundled
  // path (the sidecar always gets "--tor-bin") when neither is there.
  if (!fs::exists(bundled, ec) && src.find_program) {
    if (auto system_tor = src.find_program("tor")) return fs::path(*system_tor);
  }
  return bundled;
}

}  // namespace

Result<TunnelPaths> resolve_tunnel_paths(const TunnelPathSources& src) {
  TunnelPaths out;
  auto sidecar = resolve_sidecar(src);
  if (!sidecar) {
    app::log_line("[tunnel] sidecar não encontrado: " + error_text(sidecar.error()));
    return Result<TunnelPaths>::fail(sidecar.error());
  }
  out.sidecar_path = *sidecar;
  auto tor = resolve_tor(src);
  if (!tor) return Result<TunnelPaths>::fail(tor.error());
  out.tor_path = *tor;
  if (!src.local_data_dir)
    return text_error("diretório local do túnel indisponível: " + error_text(src.local_data_dir.error()));
  out.state_dir = *src.local_data_dir / "tunnel";
  // The paths are only computed here; neither the folder nor the key file is created.
  out.api_key_file = out.state_dir / "headscale-api-key";
  return out;
}

TunnelPathSources process_path_sources(Result<fs::path> resource_dir) {
  TunnelPathSources src;
  src.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // The failure is stored rather than reported, because it matters only when VELMOR_TUNNEL_BIN is
  // not set.
  if (ec)
    src.executable = text_error(ec.message());
  else
    src.executable = exe;
  src.resource_dir = std::move(resource_dir);
  src.local_data_dir = app_local_data_folder();
  src.find_program = [](const std::string& name) { return process::find_program(name); };
  return src;
}

TunnelEventSink app_event_sink(std::shared_ptr<app::AppHandle> app) {
  // The sink shares ownership of the handle, which therefore lives at least as long as the sink.
  // With a null handle, events are dropped.
  return [app = std::move(app)](const std::string& event, const nlohmann::ordered_json& payload) {
    if (app) app->emit_ordered(event, payload);
  };
}

}  // namespace velmor::tunnel

namespace velmor::tunnel {

std::shared_ptr<TunnelSupervisor> build_tunnel_supervisor(TunnelWiring w) {
  auto paths = resolve_tunnel_paths(process_path_sources(std::move(w.resource_dir)));
  if (!paths) {
    app::log_line("[rede] indisponivel: " + error_text(paths.error()));
    return nullptr;
  }
  TunnelConfig cfg;
  cfg.sidecar_path = paths->sidecar_path;
  cfg.state_dir = paths->state_dir;
  cfg.static_dir = w.bridge.static_dir;
  cfg.proxy_secret = w.bridge.secret;
  cfg.bridge_port = w.bridge.port;
  cfg.tor_path = paths->tor_path;
  cfg.parent_pid = static_cast<uint32_t>(::getpid());
  cfg.api_key_file = paths->api_key_file;
  auto sup =
      TunnelSupervisor::create(std::move(cfg), app_event_sink(w.app), std::move(w.observer), std::move(w.keep_awake));
  return sup;
}

}  // namespace velmor::tunnel
