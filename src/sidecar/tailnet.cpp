/*
 * Runs the tailnet client as a child process and turns its JSON and its failures into typed
 * values. A TailnetClient call goes through run, which maps a failed command to a TunnelError;
 * JSON output is then parsed without exceptions and checked field by field by the free read
 * functions. Both publish and remove first fetch the current serve configuration and let
 * read_serve_slot decide whether the changing command may run. The client object keeps just the
 * program path and a default time limit, so each call asks the client afresh.
 */
#include "sidecar/tailnet.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "platform/process/run_child.h"
#include "platform/process/spawn.h"

namespace velmor::sidecar {

using nlohmann::json;

namespace {

// Cap on standard output, 1 MiB. A longer answer becomes an error in run, because JSON cut in the
// middle cannot be parsed.
constexpr size_t kOutputCap = 1024 * 1024;

std::string lower(std::string_view s) { return text::ascii_lower(s); }

bool has(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// Brings a DNS name to the one form used for comparing: "Machine.Tailnet.ts.net." becomes
// "machine.tailnet.ts.net". At most one dot is dropped, and an empty name stays empty.
std::string without_final_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return lower(name);
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so one odd field does not make the whole status unreadable.
std::vector<std::string> text_list(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string trailing_slash_off(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Gives "--https=443" or "--http=80". Both publish and remove build the flag here, so a removal
// names the same listener that the publication opened.
std::string scheme_flag(const ServeEntry& e) {
  return std::string(e.https ? "--https=" : "--http=") + std::to_string(e.port);
}

// The last line that says something, short enough to show.
std::string last_line(const std::string& text) {
  // Trimming comes before the search for a line break; otherwise "warning\nerror: x\n" would give
  // the empty text after the final break instead of "error: x".
  std::string t(text::trim_white_space(text));
  auto nl = t.rfind('\n');
  std::string line = nl == std::string::npos ? t : t.substr(nl + 1);
  line = std::string(text::trim_white_space(line));
  // The cut counts bytes and can split a UTF-8 character, so the lossy conversion has to come
  // after it.
  if (line.size() > 300) line = line.substr(0, 300);
  return text::lossy_utf8(line);
}

}  // namespace

bool TailnetStatus::https() const {
  // An unknown name never counts as certified; without this test an empty entry in cert_domains
  // would match it. dns_name was normalised when the status was read, so only the listed domains
  // need it below.
  if (dns_name.empty()) return false;
  return std::any_of(cert_domains.begin(), cert_domains.end(),
                     [this](const std::string& d) { return without_final_dot(d) == dns_name; });
}

json serve_entry_to_json(const ServeEntry& e) {
  return {{"host", e.host}, {"port", e.port}, {"https", e.https}, {"target", e.target}};
}

std::optional<ServeEntry> serve_entry_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto host = j.find("host");
  auto port = j.find("port");
  auto https = j.find("https");
  auto target = j.find("target");
  // The range is checked on the 64-bit value before the cast: 65536 would otherwise wrap to port
  // 0. Negative numbers parse as signed and are refused too, and a target must begin with the
  // loopback address. One bad field rejects the whole entry.
  if (host == j.end() || !host->is_string() || host->get<std::string>().empty() || port == j.end() ||
      !port->is_number_unsigned() || port->get<uint64_t>() == 0 || port->get<uint64_t>() > 65535 || https == j.end() ||
      !https->is_boolean() || target == j.end() || !target->is_string() ||
      target->get<std::string>().rfind("http://127.0.0.1:", 0) != 0)
    return std::nullopt;
  return ServeEntry{host->get<std::string>(), static_cast<uint16_t>(port->get<uint64_t>()), https->get<bool>(),
                    target->get<std::string>()};
}

std::optional<std::string> read_tailnet_version(const json& j) {
  if (!j.is_object()) return std::nullopt;
  // The keys are tried in order. A "short" value that is absent, blank after trimming, longer than
  // 64 bytes or not UTF-8 falls through to the second key instead of failing.
  for (const char* key : {"short", "majorMinorPatch"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) {
      std::string v(text::trim_white_space(it->get<std::string>()));
      if (!v.empty() && v.size() <= 64 && text::valid_utf8(v)) return v;
    }
  }
  return std::nullopt;
}

// Only BackendState is required. The name and addresses may be absent, so that a logged-out client
// still yields a status, which tailnet_not_usable can then turn into a precise error.
Result<TailnetStatus> read_tailnet_status(const json& j) {
  if (!j.is_object()) return tailnet_errors::unreadable();
  auto state = j.find("BackendState");
  if (state == j.end() || !state->is_string() || state->get<std::string>().empty()) return tailnet_errors::unreadable();
  TailnetStatus st;
  st.backend_state = state->get<std::string>();
  if (auto self = j.find("Self"); self != j.end() && self->is_object()) {
    if (auto name = self->find("DNSName"); name != self->end() && name->is_string())
      st.dns_name = without_final_dot(name->get<std::string>());
    st.addresses = text_list(*self, "TailscaleIPs");
  }
  st.cert_domains = text_list(j, "CertDomains");
  return st;
}

// The backend state is judged before the name, so a missing name is reported as unreadable only
// when the backend claims to be running.
std::optional<TunnelError> tailnet_not_usable(const TailnetStatus& st) {
  if (st.backend_state == "NeedsLogin") return tailnet_errors::logged_out();
  if (st.backend_state == "Stopped") return tailnet_errors::stopped();
  if (st.backend_state != "Running") return tailnet_errors::not_ready(st.backend_state);
  if (st.dns_name.empty()) return tailnet_errors::unreadable();
  return std::nullopt;
}

// Expects entry.host in lower case, since only the configuration's key is lowered. For https on
// port 443 of "pc.ts.net", TCP["443"].HTTPS must be true where that TCP handler exists, and
// Web["pc.ts.net:443"].Handlers["/"].Proxy must equal the target to give ours. A configuration
// without that port or site gives free.
ServeSlot read_serve_slot(const json& config, const ServeEntry& entry) {
  if (!config.is_object()) return ServeSlot::free;
  const std::string port = std::to_string(entry.port);
  bool port_used = false;
  if (auto tcp = config.find("TCP"); tcp != config.end() && tcp->is_object()) {
    if (auto handler = tcp->find(port); handler != tcp->end() && handler->is_object()) {
      port_used = true;
      const char* mine = entry.https ? "HTTPS" : "HTTP";
      auto flag = handler->find(mine);
      // The port is held by the other scheme or by a plain TCP forwarder. An https entry on 443
      // meeting {"HTTP": true} ends here, whatever the Web part says.
      if (flag == handler->end() || *flag != true) return ServeSlot::taken;
    }
  }
  auto web = config.find("Web");
  // A port seen under TCP but without a site for this name belongs to something else, so it counts
  // as taken; the same fallback applies to a site without handlers.
  if (web == config.end() || !web->is_object()) return port_used ? ServeSlot::taken : ServeSlot::free;
  auto site = web->end();
  for (auto it = web->begin(); it != web->end(); ++it)
    if (lower(it.key()) == entry.host + ":" + port) site = it;
  if (site == web->end() || !site->is_object()) return port_used ? ServeSlot::taken : ServeSlot::free;
  auto handlers = site->find("Handlers");
  if (handlers == site->end() || !handlers->is_object() || handlers->empty())
    return port_used ? ServeSlot::taken : ServeSlot::free;
  auto root = handlers->find("/");
  if (root == handlers->end()) return ServeSlot::taken;  // the user serves other paths there
  auto proxy = root->find("Proxy");
  if (root->is_object() && proxy != root->end() && proxy->is_string() &&
      trailing_slash_off(proxy->get<std::string>()) == trailing_slash_off(entry.target))
    return ServeSlot::ours;
  return ServeSlot::taken;
}

namespace tailnet_errors {
TunnelError missing() {
  return {"tailnet_missing", "O Tailscale não está instalado neste computador (comando tailscale não encontrado).",
          false};
}
TunnelError daemon_down() {
  return {"tailnet_daemon", "O serviço do Tailscale (tailscaled) não está rodando neste computador.", true};
}
TunnelError logged_out() {
  return {"tailnet_logged_out", "O Tailscale deste computador não está conectado a uma conta.", true};
}
TunnelError stopped() { return {"tailnet_stopped", "O Tailscale está desligado neste computador.", true}; }
TunnelError not_ready(const std::string& state) {
  return {"tailnet_not_ready", "O Tailscale ainda não está pronto (estado " + text::lossy_utf8(state) + ").", true};
}
TunnelError serve_denied() {
  return {"tailnet_serve_denied", "O Tailscale não permite que este usuário publique serviços na tailnet.", false};
}
TunnelError no_https() {
  return {"tailnet_no_https",
          "Os certificados HTTPS não estão ativados nesta tailnet: o acesso pela tailnet usa HTTP simples.", false};
}
TunnelError port_taken(const ServeEntry& e) {
  return {"tailnet_port_taken",
          "A porta " + std::to_string(e.port) + " de " + e.host + " já publica outro serviço no Tailscale.", false};
}
TunnelError timed_out() { return {"tailnet_timeout", "O Tailscale não respondeu dentro do prazo.", true}; }
TunnelError unreadable() { return {"tailnet_invalid", "O Tailscale devolveu uma resposta ilegível.", true}; }
// An empty reason, as from a command that failed without printing anything, uses the shorter
// sentence so the message does not end in a bare colon.
TunnelError refused(const std::string& why) {
  if (why.empty()) return {"tailnet_failed", "O Tailscale recusou o comando.", true};
  return {"tailnet_failed", "O Tailscale recusou o comando: " + why, true};
}
}  // namespace tailnet_errors

// Matches lower-case fragments, so the needles must stay in lower case. The first match wins: a
// text with both "access denied" and "certificate" is reported as a refusal to this user, not as
// missing HTTPS. Unmatched text is shown through its last line.
TunnelError classify_tailnet_failure(const std::string& stderr_text) {
  const std::string t = lower(stderr_text);
  if (has(t, "failed to connect to local tailscale") || has(t, "doesn't appear to be running") ||
      (has(t, "tailscaled") && has(t, "not running")))
    return tailnet_errors::daemon_down();
  if (has(t, "access denied") || has(t, "--operator")) return tailnet_errors::serve_denied();
  if (has(t, "https") && (has(t, "not enabled") || has(t, "certificate"))) return tailnet_errors::no_https();
  if (has(t, "needslogin") || has(t, "logged out")) return tailnet_errors::logged_out();
  return tailnet_errors::refused(last_line(stderr_text));
}

TailnetClient::TailnetClient(std::string program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

std::optional<std::string> TailnetClient::locate(const std::optional<std::string>& given) {
  if (given) {
    std::error_code ec;
    // A named client that fails this test gives none, with no fallback to PATH. The regular-file
    // test is needed because directories can also pass X_OK.
    if (!given->empty() && std::filesystem::is_regular_file(*given, ec) && ::access(given->c_str(), X_OK) == 0)
      return given;
    return std::nullopt;
  }
  return process::find_program("tailscale");
}

Result<std::string> TailnetClient::run(const std::vector<std::string>& args, std::chrono::milliseconds limit) const {
  process::RunRequest req;
  req.program = program_;
  req.args = args;
  req.limits.timeout = limit;
  req.limits.stdout_cap = kOutputCap;
  req.limits.stderr_cap = 16 * 1024;
  req.group_only = true;
  auto run = process::run_child(req);
  if (!run) return tailnet_errors::missing();
  // The time limit and the cap are tested before the exit status, so a command stopped by either
  // keeps its own error instead of being classified from partial text.
  if (run->timed_out) return tailnet_errors::timed_out();
  if (run->stdout_capped) return tailnet_errors::unreadable();
  // Some failures leave standard error empty; the standard output is then the only text to
  // classify.
  if (!run->exited_ok()) return classify_tailnet_failure(run->err.empty() ? run->out : run->err);
  return std::move(run->out);
}

Result<json> TailnetClient::run_json(const std::vector<std::string>& args) const {
  auto out = run(args, limit_);
  if (!out) return Result<json>::fail(out.error());
  json j = json::parse(*out, nullptr, false);
  if (!j.is_object()) return tailnet_errors::unreadable();
  return j;
}

Result<std::string> TailnetClient::version(std::chrono::milliseconds limit) const {
  // Takes its own limit instead of limit_. Output that is not JSON parses to a discarded value,
  // which read_tailnet_version rejects as a non-object.
  auto out = run({"version", "--json"}, limit);
  if (!out) return Result<std::string>::fail(out.error());
  auto v = read_tailnet_version(json::parse(*out, nullptr, false));
  if (!v) return tailnet_errors::unreadable();
  return *v;
}

Result<TailnetStatus> TailnetClient::status() const {
  auto j = run_json({"status", "--json"});
  if (!j) return Result<TailnetStatus>::fail(j.error());
  return read_tailnet_status(*j);
}

// Does not go through run_json, which would reject blank output as unreadable; here it means that
// nothing is published.
Result<json> TailnetClient::serve_config() const {
  // An empty configuration may come as nothing at all.
  auto out = run({"serve", "status", "--json"}, limit_);
  if (!out) return Result<json>::fail(out.error());
  if (text::trim_white_space(*out).empty()) return json::object();
  json j = json::parse(*out, nullptr, false);
  if (!j.is_object()) return tailnet_errors::unreadable();
  return j;
}

Status TailnetClient::publish(const ServeEntry& e) const {
  auto config = serve_config();
  if (!config) return Status::fail(config.error());
  // Only taken stops the publication. With ours the command runs again for the same handler, so
  // publishing an entry twice is allowed.
  if (read_serve_slot(*config, e) == ServeSlot::taken) return tailnet_errors::port_taken(e);
  auto out = run({"serve", "--bg", scheme_flag(e), e.target}, limit_);
  if (!out) return Status::fail(out.error());
  return ok_status();
}

Status TailnetClient::remove(const ServeEntry& e) const {
  auto config = serve_config();
  if (!config) return Status::fail(config.error());
  // Success here means that the entry is not in place, so a repeated removal, or one after the
  // user changed the handler, succeeds without running a changing command.
  if (read_serve_slot(*config, e) != ServeSlot::ours) return ok_status();
  // The path limits the removal to the "/" handler, so other paths served on the same port stay.
  auto out = run({"serve", scheme_flag(e), "--set-path=/", "off"}, limit_);
  if (!out) return Status::fail(out.error());
  return ok_status();
}

}  // namespace velmor::sidecar
