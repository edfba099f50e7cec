/*
 * Gathers a diagnostic report by reading the state folder and asking external programs about
 * themselves. doctor_report calls one helper for each area and joins their JSON. The helpers do
 * not depend on each other's results, and an absent file or program becomes a value such as false,
 * null or 0, so the rest of the report still appears. The service is judged from the file it left
 * behind plus a check that its process exists.
 */
#include "sidecar/doctor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/process/run_child.h"
#include "sidecar/saved_ways.h"
#include "sidecar/tailnet.h"
#include "sidecar/tls_cert.h"
#include "sidecar/tor_service.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string mode_text(mode_t m) {
  char buf[8];
  // The mask strips the file type and keeps the permission and special bits, so a directory mode
  // of 040700 is shown as "0700".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

json state_folder(const fs::path& dir) {
  json out = {{"path", text::lossy_utf8(dir.string())}};
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a folder fails the S_ISDIR test below
  // and is not reported as private.
  if (::lstat(dir.c_str(), &st) != 0) {
    out["exists"] = false;
    out["ok"] = false;
    return out;
  }
  out["exists"] = true;
  out["mode"] = mode_text(st.st_mode);
  // Private means a real directory, owned by the effective user, with no group or other bits: 0700
  // passes, while 0750 leaves 050 after the mask and fails.
  out["private"] = S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
  out["ok"] = out["private"];
  std::string devices;
  if (read_file(dir / "devices.json", devices, 4 * 1024 * 1024)) {
    json doc = json::parse(devices, nullptr, false);
    // Counts the raw array entries, so records that DeviceStore would skip as incomplete are
    // included.
    out["devices"] =
        doc.is_object() && doc.contains("devices") && doc["devices"].is_array() ? doc["devices"].size() : 0;
  } else {
    out["devices"] = 0;
  }
  return out;
}

json tor_part(const fs::path& state_dir, const std::optional<fs::path>& tor_bin) {
  json out = json::object();
  if (!tor_bin) {
    out["configured"] = false;
  } else {
    out["configured"] = true;
    out["path"] = text::lossy_utf8(tor_bin->string());
    std::error_code ec;
    // The regular-file test matters because a directory can pass X_OK as well.
    bool present = fs::is_regular_file(*tor_bin, ec) && ::access(tor_bin->c_str(), X_OK) == 0;
    out["installed"] = present;
    if (present) {
      process::RunRequest req;
      req.program = tor_bin->string();
      req.args = {"--version"};
      // The time limit and output cap keep a program that hangs or floods its output from stalling
      // the report. A failed run just leaves "version" out.
      req.limits.timeout = std::chrono::seconds(5);
      req.limits.stdout_cap = 4096;
      if (auto run = process::run_child(req); run && run->exited_ok()) {
        std::string first = run->out.substr(0, run->out.find('\n'));
        out["version"] = text::lossy_utf8(text::trim_white_space(first));
      }
    }
  }
  // Looked up even when no tor program is configured, since the host name comes from the state
  // folder.
  auto onion = read_onion_hostname(state_dir);
  out["onionHostname"] = onion ? json(*onion) : json(nullptr);
  return out;
}

// What the service last wrote about itself, and whether it still runs.
json listen_part(const fs::path& state_dir) {
  std::string data;
  json out = {{"running", false}, {"listen", json::array()}};
  if (!read_file(state_dir / "net.json", data, 256 * 1024)) return out;
  json doc = json::parse(data, nullptr, false);
  if (!doc.is_object()) return out;
  bool alive = false;
  if (auto pid = doc.find("pid"); pid != doc.end() && pid->is_number_unsigned()) {
    auto p = static_cast<pid_t>(pid->get<uint64_t>());
    // Signal 0 delivers nothing and only tests for the process. EPERM still proves it exists,
    // under another user. Zero and negative values are excluded because kill would take them as
    // process groups.
    alive = p > 0 && (::kill(p, 0) == 0 || errno == EPERM);
  }
  out["running"] = alive && doc.value("state", "") == "running";
  // Addresses left by a service that is no longer running are withheld, and the list stays empty.
  if (out["running"] && doc.contains("listen") && doc["listen"].is_array()) out["listen"] = doc["listen"];
  if (doc.contains("updatedAtMs")) out["updatedAtMs"] = doc["updatedAtMs"];
  return out;
}

json certificate_part(const fs::path& state_dir) {
  auto cert = read_certificate(state_dir);
  if (!cert) return {{"exists", false}};
  return {{"exists", true},
          {"path", text::lossy_utf8(cert->cert_file.string())},
          {"fingerprint", cert->fingerprint},
          {"notAfterMs", cert->not_after_ms}};
}

// The tailnet client: its version ("none" without one) and what it says of
// this computer, and the serve entry the service keeps published.
std::pair<std::string, json> tailnet_part(const fs::path& state_dir) {
  // Without saved settings the defaults apply: no published entry, and no given program path for
  // locate.
  auto saved = read_saved_ways(state_dir).value_or(SavedWays{});
  std::optional<std::string> given;
  if (!saved.tailscale_bin.empty()) given = saved.tailscale_bin;
  json out = json::object();
  out["published"] = saved.tailnet_entry ? serve_entry_to_json(*saved.tailnet_entry) : json(nullptr);
  auto program = TailnetClient::locate(given);
  if (!program) {
    out["installed"] = false;
    return {"none", out};
  }
  out["installed"] = true;
  out["path"] = text::lossy_utf8(*program);
  TailnetClient client(*program);
  // Stays "none" if the program is found but its version cannot be read, so "installed" is the
  // field that tells whether it exists.
  std::string version = "none";
  if (auto v = client.version(std::chrono::seconds(5))) version = *v;
  if (auto st = client.status()) {
    out["backendState"] = st->backend_state;
    out["name"] = st->dns_name;
    out["addresses"] = st->addresses;
    out["https"] = st->https();
    // "problem" can appear beside a full status, when the client answers but the tailnet cannot be
    // used, or alone when the status query fails.
    if (auto bad = tailnet_not_usable(*st)) out["problem"] = error_to_json(*bad);
  } else {
    out["problem"] = error_to_json(st.error());
  }
  return {version, out};
}

}  // namespace

json doctor_report(const fs::path& state_dir, const std::optional<fs::path>& tor_bin, const std::string& version) {
  // Read once, so "running" and "listen" come from the same snapshot.
  json service = listen_part(state_dir);
  auto [tailscale, tailnet] = tailnet_part(state_dir);
  return {{"version", version},
          {"tailscale", tailscale},
          {"tailnet", tailnet},
          {"stateDir", state_folder(state_dir)},
          {"tor", tor_part(state_dir, tor_bin)},
          {"running", service["running"]},
          {"listen", service["listen"]},
          {"certificate", certificate_part(state_dir)}};
}

}  // namespace velmor::sidecar
