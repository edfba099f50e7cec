/*
 * Answers the desktop program's JSON line commands and runs the ways phones reach it: loopback,
 * LAN, tor and tailnet. handle_line parses a request and hands it to call; net_start binds the
 * relay's listeners and publishes the result for status to report. Phones come in through relay
 * hooks, which lead to pair_exchange and, if approval is on, to the approval desk until the
 * desktop answers. Three locks divide the state: ops_mu_ lets one change of the ways run at a
 * time, saved_mu_ guards what is remembered on disk, and mu_ guards the live state.
 */
#include "sidecar/service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "sidecar/secrets.h"

namespace velmor::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The longest net_start waits for tor to name its onion address, holding ops_mu_ meanwhile.
// Running out of time is no failure: status looks for the name again on later calls.
constexpr auto kOnionWait = std::chrono::seconds(15);
// The hello waits for this: the desktop program gives the whole greeting 5 s.
constexpr auto kVersionWait = std::chrono::seconds(2);

// The final false marks the error as not retryable, since the same arguments would be refused
// again.
TunnelError bad_args(const std::string& what) { return TunnelError{"args_invalid", what, false}; }

// A missing member and one of the wrong type both give nullopt. A caller that must refuse the
// wrong type has to check for the member's presence as well, as net_start does for "tailscaleBin"
// and "desktopName".
std::optional<std::string> text_member(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A boolean option: absent is false; anything but a boolean is refused.
Result<bool> flag(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) return bad_args(std::string("\"") + key + "\" precisa ser verdadeiro ou falso.");
  return it->get<bool>();
}

// Absent and null both give 0, which callers read as "no port asked for". The unsigned check comes
// first, so -1 and 80.5 are refused before the value is read, and 65536 is refused before the cast
// could wrap it to 0.
Result<uint16_t> port_member(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return static_cast<uint16_t>(0);
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535)
    return bad_args(std::string("\"") + key + "\" precisa ser uma porta (0 a 65535).");
  return static_cast<uint16_t>(it->get<uint64_t>());
}

bool private_v4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

// The addresses of this computer's interfaces that are up.
std::vector<std::string> local_addresses(bool v4_private_only) {
  // When the interfaces can't be listed the result is empty, so callers treat that like a computer
  // with no network.
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is checked before its family
    // is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    // Sized for the longest IPv6 text, so the one buffer serves both families.
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      uint32_t a = ntohl(sin->sin_addr.s_addr);
      if (v4_private_only && !private_v4(a)) continue;
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      out.emplace_back(buf);
    } else if (!v4_private_only && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: fd00::1 becomes
// [fd00::1]. Names and IPv4 addresses hold no colon and pass unchanged.
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

json phone_needs(const std::string& kind) {
  if (kind == "lan")
    return "O telefone precisa estar na mesma rede local. O navegador do telefone recusa certificados "
           "autoassinados: aceite o aviso só depois de conferir a impressão digital mostrada aqui.";
  if (kind == "tailnet")
    return "O telefone precisa do Tailscale ligado e conectado à mesma tailnet; funciona de qualquer rede, "
           "sem porta aberta.";
  if (kind == "tor")
    return "O telefone precisa de um navegador com tor (como o Tor Browser); funciona de qualquer rede, "
           "sem conta e sem porta aberta. Navegadores comuns não abrem endereços .onion.";
  return "Só este computador alcança este endereço (uso local e testes).";
}

// The store is opened first because the constructor takes it ready made and has no way to report
// an error. The tailnet is looked at before returning, so the first hello already has a version to
// give.
Result<std::unique_ptr<Service>> Service::open(ServiceOptions options, LineOutput& out) {
  auto store = DeviceStore::open(options.state_dir, options.clock);
  if (!store) return Result<std::unique_ptr<Service>>::fail(store.error());
  std::unique_ptr<Service> service(new Service(std::move(options), out, std::move(*store)));
  std::optional<std::string> given;
  if (!service->saved_.tailscale_bin.empty()) given = service->saved_.tailscale_bin;
  service->detect_tailnet(given);
  return service;
}

// gate_ is built from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before gate_ in the class.
Service::Service(ServiceOptions options, LineOutput& out, std::unique_ptr<DeviceStore> store)
    : options_(std::move(options)), out_(out), store_(std::move(store)), gate_(options_.clock, options_.pairing) {
  saved_ = read_saved_ways(options_.state_dir).value_or(SavedWays{});
  RelayHooks hooks;
  // Trades a device's id and key for the bridge key stored with that device; nullopt means the
  // pair did not verify. This hook and the others capture this, so the relay must not call them
  // once the Service is gone.
  hooks.verify = [this](const std::string& id, const std::string& key) -> std::optional<std::string> {
    auto d = store_->verify(id, key);
    if (!d) return std::nullopt;
    return d->bridge_key;
  };
  hooks.pair = [this](const json& body, const std::string& address, const RelayHooks::PairAnswer& answer) {
    return pair_exchange(body, address, answer);
  };
  hooks.session_opened = [this](const json& data) { out_.event("session.opened", data); };
  hooks.session_closed = [this](const json& data) { out_.event("session.closed", data); };
  relay_ = std::make_unique<RelayServer>(std::move(hooks));
  desk_ = std::make_unique<ApprovalDesk>();
}

Service::~Service() { stop(); }

void Service::send_hello() {
  out_.event("hello",
             {{"protocol", 1}, {"version", options_.version}, {"tailscale", tailscale_version()}, {"pid", ::getpid()}});
}

// Brings back the ways in that were on when an earlier sidecar of the same desktop process ended.
// Holding ops_mu_ throughout makes net.* requests wait until this is done.
void Service::resume() {
  SavedWays saved;
  {
    std::lock_guard lock(saved_mu_);
    saved = saved_;
  }
  std::lock_guard ops(ops_mu_);
  // What a sidecar that crashed had published goes first, whatever comes next.
  remove_tailnet_entry();
  // The operating system reuses process ids, so the id alone doesn't prove that the parent is the
  // same. The start time must match too; otherwise the saved ways belong to another desktop run
  // and stay off.
  if (!saved.on || options_.parent_pid <= 0 || saved.parent_pid != options_.parent_pid ||
      saved.parent_started != process_start_ticks(options_.parent_pid))
    return;
  json args = {{"staticDir", saved.static_dir},
               {"bridgeUrl", saved.bridge_url},
               {"proxySecret", saved.proxy_secret},
               {"lan", saved.lan},
               {"tor", saved.tor},
               {"tailnet", saved.tailnet},
               {"requireApproval", saved.require_approval}};
  // Empty means "not given" in the saved form, but net_start refuses an empty "tailscaleBin", so
  // the member is left out instead.
  if (!saved.tailscale_bin.empty()) args["tailscaleBin"] = saved.tailscale_bin;
  if (!saved.desktop_name.empty()) args["desktopName"] = saved.desktop_name;
  // The remembered ports are taken up by net_start itself; it announces the outcome.
  if (!net_start(args)) announce_state();
}

// Ends all ways in and can be called when nothing is running. It doesn't take ops_mu_ itself,
// because net_start, net_stop and the shutdown command call it with that lock held. The caller
// must not hold mu_ or saved_mu_ either, as both are taken along the way.
void Service::stop() {
  desk_->refuse_all();
  remove_tailnet_entry();
  // Listeners stop before the sessions are closed, so no new session can come in through them
  // meanwhile.
  relay_->stop_all_listeners();
  relay_->close_all();
  // The service is moved out under the lock but destroyed at the end of the function, after mu_ is
  // released, so ending tor doesn't hold up readers of the live state.
  std::unique_ptr<TorService> tor;
  {
    std::lock_guard lock(mu_);
    tor = std::move(tor_);
    running_ = false;
    ways_.clear();
  }
}

// Returns true only for "shutdown", which tells the caller to stop reading. A line without a
// positive whole-number id gets no answer at all; after that point problems are answered under the
// id.
bool Service::handle_line(const std::string& line) {
  // With exceptions turned off, bad JSON yields a discarded value, which the object check then
  // rejects.
  json req = json::parse(line, nullptr, false);
  if (!req.is_object()) return false;  // no id to answer to
  auto id_it = req.find("id");
  if (id_it == req.end() || !id_it->is_number_unsigned() || id_it->get<uint64_t>() == 0) return false;
  const uint64_t id = id_it->get<uint64_t>();
  auto cmd_it = req.find("cmd");
  json args = json::object();
  // Absent args become an empty object, but an explicit null or an array replaces it and is
  // refused just below.
  if (auto a = req.find("args"); a != req.end()) args = *a;
  if (cmd_it == req.end() || !cmd_it->is_string() || cmd_it->get<std::string>().empty() || !args.is_object()) {
    out_.error(id, "request_invalid", "Requisição do túnel inválida.", false);
    return false;
  }
  const std::string cmd = cmd_it->get<std::string>();
  // Taking ops_mu_ lets a net.* call in progress finish first. Unlike net.stop, this leaves the
  // saved "on" set, so a new sidecar under the same desktop process can resume the ways.
  if (cmd == "shutdown") {
    std::lock_guard ops(ops_mu_);
    stop();
    (void)status();  // leaves net.json saying "stopped" for the doctor
    out_.ok(id, json::object());
    return true;
  }
  Result<json> r = json();
  // A standard exception thrown by a command becomes a retryable "internal" answer, so the desktop
  // isn't left waiting on that id and the loop goes on.
  try {
    r = call(cmd, args);
  } catch (const std::exception& e) {
    r = TunnelError{"internal", std::string("Falha interna do túnel: ") + e.what(), true};
  }
  if (r.ok()) {
    out_.ok(id, *r);
  } else if (auto* te = std::get_if<TunnelError>(&r.error())) {
    out_.error(id, te->code, te->message, te->retryable);
  } else {
    out_.error(id, "internal", error_text(r.error()), true);
  }
  return false;
}

Result<json> Service::call(const std::string& method, const json& args) {
  if (method == "hello") {
    auto p = args.find("protocol");
    if (p == args.end() || !p->is_number_unsigned() || p->get<uint64_t>() != 1)
      return TunnelError{"protocol_unsupported", "Versão de protocolo não suportada.", false};
    return json{{"protocol", 1}, {"version", options_.version}, {"tailscale", tailscale_version()}};
  }
  // The ways in change one call at a time (a resume may be under way).
  std::unique_lock ops(ops_mu_, std::defer_lock);
  // Only net.* commands take the lock. A net.start may spend many seconds waiting for tor, and
  // pair.answer or devices.revoke must not be stuck behind it.
  if (method.rfind("net.", 0) == 0) ops.lock();
  if (method == "net.start") return net_start(args);
  if (method == "net.stop") return net_stop();
  if (method == "net.status" || method == "net.refresh") {
    // A refresh asks the tailscale client again and tells the desktop by event; a plain status
    // reports what was found last time.
    if (method == "net.refresh") {
      std::optional<std::string> given;
      {
        std::lock_guard lock(saved_mu_);
        if (!saved_.tailscale_bin.empty()) given = saved_.tailscale_bin;
      }
      detect_tailnet(given);
      announce_state();
    }
    return status();
  }
  if (method == "pair.start") return pair_start(args);
  if (method == "pair.answer") return pair_answer(args);
  if (method == "pair.cancel") {
    gate_.cancel();
    return json::object();
  }
  if (method == "devices.list") {
    json list = json::array();
    for (const auto& d : store_->list()) list.push_back(DeviceStore::to_json(d));
    return json{{"devices", list}};
  }
  if (method == "devices.rename") return devices_rename(args);
  if (method == "devices.revoke") return devices_revoke(args);
  return TunnelError{"method_unknown", "Método do túnel desconhecido: " + method, false};
}

// Works in three stages: check the arguments, bring up each way, then save and publish the result.
// Nothing is stopped until the checks pass, so a bad request leaves the current ways running. Must
// be called with ops_mu_ held.
Result<json> Service::net_start(const json& args) {
  auto static_dir = text_member(args, "staticDir");
  auto bridge_url = text_member(args, "bridgeUrl");
  auto secret = text_member(args, "proxySecret");
  if (!static_dir || !bridge_url || !secret)
    return bad_args("\"staticDir\", \"bridgeUrl\" e \"proxySecret\" são obrigatórios.");
  auto bridge = parse_bridge_url(*bridge_url, *secret);
  if (!bridge) return Result<json>::fail(bridge.error());
  auto lan = flag(args, "lan");
  auto tor = flag(args, "tor");
  auto tailnet = flag(args, "tailnet");
  if (!tailnet) return Result<json>::fail(tailnet.error());
  auto tailscale_bin = text_member(args, "tailscaleBin");
  // text_member can't tell a wrong type from an absence, so presence is tested here. Null counts
  // as absent; 5, "" and the relative "tailscale" are all refused.
  if (args.contains("tailscaleBin") && !args["tailscaleBin"].is_null() &&
      (!tailscale_bin || tailscale_bin->empty() || tailscale_bin->front() != '/'))
    return bad_args("\"tailscaleBin\" precisa ser o caminho absoluto do programa tailscale.");
  auto approval = flag(args, "requireApproval");
  if (!approval) return Result<json>::fail(approval.error());
  auto desktop_name = text_member(args, "desktopName");
  if (args.contains("desktopName") && !args["desktopName"].is_null() && !desktop_name)
    return bad_args("\"desktopName\" precisa ser um texto.");
  SavedWays remembered;
  {
    std::lock_guard lock(saved_mu_);
    remembered = saved_;
  }
  auto port = port_member(args, "port");
  auto lan_port = port_member(args, "lanPort");
  // The flags and ports parsed above are checked here, before their values are first read.
  if (!lan) return Result<json>::fail(lan.error());
  if (!tor) return Result<json>::fail(tor.error());
  if (!port) return Result<json>::fail(port.error());
  if (!lan_port) return Result<json>::fail(lan_port.error());
  std::string lan_address;
  if (*lan) {
    if (auto given = text_member(args, "lanAddress")) {
      auto mine = local_addresses(false);
      if (std::find(mine.begin(), mine.end(), *given) == mine.end() && given->rfind("127.", 0) != 0)
        return TunnelError{"lan_unavailable", "Este computador não tem o endereço " + *given + ".", false};
      lan_address = *given;
    } else {
      // The address of last time while this computer still has it: phones keep their page's origin.
      auto all = local_addresses(false);
      const bool still_mine =
          !remembered.lan_address.empty() && (std::find(all.begin(), all.end(), remembered.lan_address) != all.end() ||
                                              remembered.lan_address.rfind("127.", 0) == 0);
      auto mine = local_addresses(true);
      // Failing the remembered address, the first private IPv4 address is taken. With none, the
      // error is retryable, since a network may come up later; an explicit address this computer
      // lacks is not.
      if (still_mine)
        lan_address = remembered.lan_address;
      else if (!mine.empty())
        lan_address = mine.front();
      else
        return TunnelError{"lan_unavailable", "Nenhuma rede local encontrada neste computador.", true};
    }
  }
  if (*tor && !options_.tor_bin)
    return TunnelError{"tor_missing", "O tor não foi informado a este programa (--tor-bin).", false};

  // Start from a clean slate: the previous ways in and their relays end.
  stop();
  // Set before the first listener is bound, so a request that arrives at once already meets this
  // start's bridge and pages.
  relay_->set_bridge(*bridge);
  relay_->set_static_dir(*static_dir);
  store_->set_desktop_name(desktop_name.value_or(""));

  // A port left out is the one this way had last time, while it is free;
  // when another program holds it the way takes a free one and says so.
  auto bind_way = [this](ListenerConfig config, uint16_t last, std::string* notice) -> Result<uint16_t> {
    // A port the caller named gets a single attempt and is never swapped for another. Only a
    // remembered one falls back: if listening on 8443 fails, port 0 is tried and the notice names
    // the port that came out.
    if (config.port != 0 || last == 0) return relay_->listen(config);
    config.port = last;
    if (auto bound = relay_->listen(config)) return bound;
    config.port = 0;
    auto fresh = relay_->listen(config);
    if (fresh && notice)
      *notice = "A porta " + std::to_string(last) + " estava ocupada; este caminho usa agora a porta " +
                std::to_string(*fresh) + ". Telefones pareados por ele precisam parear de novo.";
    return fresh;
  };

  std::vector<Way> ways;
  ListenerConfig loop;
  loop.kind = "loopback";
  loop.bind_address = "127.0.0.1";
  loop.port = *port;
  loop.hosts = {"localhost"};
  std::string loop_notice;
  auto bound = bind_way(loop, remembered.port, &loop_notice);
  // This is the first listener, so there is nothing to undo yet. The failures further down call
  // stop() to take back what was already bound.
  if (!bound) return Result<json>::fail(bound.error());
  ways.push_back(Way{"loopback", "127.0.0.1", *bound, false, loop_notice});

  std::optional<CertificateInfo> cert;
  if (*lan) {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // a long one.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    auto made = ensure_certificate(options_.state_dir, host);
    if (!made) {
      stop();
      return TunnelError{"tls_unavailable", "Certificado indisponível: " + error_text(made.error()), false};
    }
    auto ctx = server_tls_context(*made);
    if (!ctx) {
      stop();
      return TunnelError{"tls_unavailable", error_text(ctx.error()), false};
    }
    ListenerConfig listener_config;
    listener_config.kind = "lan";
    listener_config.bind_address = lan_address;
    listener_config.port = *lan_port;
    listener_config.tls = *ctx;
    std::string lan_notice;
    // The remembered port counts only together with its address. On a new address the page's
    // origin changes anyway, so 0 is passed and a free port is taken without a notice.
    const uint16_t last_lan = lan_address == remembered.lan_address ? remembered.lan_port : 0;
    auto lan_bound = bind_way(listener_config, last_lan, &lan_notice);
    if (!lan_bound) {
      stop();
      return Result<json>::fail(lan_bound.error());
    }
    ways.push_back(Way{"lan", lan_address, *lan_bound, true, lan_notice});
    cert = *made;
  }

  std::unique_ptr<TorService> tor_service;
  std::optional<std::string> tor_problem;
  uint16_t tor_local = 0;
  if (*tor) {
    ListenerConfig listener_config;
    listener_config.kind = "tor";
    listener_config.bind_address = "127.0.0.1";
    // Port 80 is what visitors of the onion address use; the listener itself sits on a loopback
    // port, which is handed to TorService as the target.
    listener_config.public_port = 80;
    listener_config.address_is_shared = true;  // every onion visitor arrives from 127.0.0.1
    // Phones name the onion address only; its local end changes nothing for them.
    auto tor_bound = bind_way(listener_config, remembered.tor_port, nullptr);
    if (!tor_bound) {
      stop();
      return Result<json>::fail(tor_bound.error());
    }
    tor_local = *tor_bound;
    auto started = TorService::start(*options_.tor_bin, options_.state_dir, *tor_bound);
    if (!started) {
      stop();
      return Result<json>::fail(started.error());
    }
    tor_service = std::move(*started);
    std::string onion;
    // The name is known only once tor has made it, so it is added to a listener that is already
    // bound. If it doesn't come in time, the way is kept with an empty host and a problem text,
    // both put right later by status.
    if (auto host = tor_service->wait_hostname(kOnionWait)) {
      onion = *host;
      relay_->add_host("tor", onion);
    } else {
      tor_problem = "O tor ainda não publicou o endereço .onion.";
    }
    ways.push_back(Way{"tor", onion, 80, false});
  }

  if (*tailnet) {
    auto way = start_tailnet(tailscale_bin, remembered.tailnet_port);
    if (!way) {
      stop();
      return Result<json>::fail(way.error());
    }
    ways.push_back(*way);
  }

  SavedWays now;
  now.on = true;
  now.lan = *lan;
  now.tor = *tor;
  now.port = *bound;
  // Ways left off this time keep their old ports and LAN address, so turning one off and on again
  // doesn't move it. The values are overwritten only for the ways that were started.
  now.lan_port = remembered.lan_port;
  now.lan_address = remembered.lan_address;
  for (const auto& w : ways)
    if (w.kind == "lan") {
      now.lan_port = w.port;
      now.lan_address = w.host;
    }
  now.tor_port = remembered.tor_port;
  if (tor_local) now.tor_port = tor_local;
  now.tailnet = *tailnet;
  now.tailnet_port = remembered.tailnet_port;
  now.tailscale_bin = tailscale_bin.value_or("");
  for (const auto& w : ways)
    if (w.kind == "tailnet") now.tailnet_port = w.local_port;
  now.desktop_name = desktop_name.value_or("");
  now.require_approval = *approval;
  now.static_dir = *static_dir;
  now.bridge_url = *bridge_url;
  now.proxy_secret = *secret;
  // Recorded for resume, which compares both with the desktop process it is running under.
  now.parent_pid = options_.parent_pid;
  now.parent_started = process_start_ticks(options_.parent_pid);
  {
    std::lock_guard lock(saved_mu_);
    // The entry start_tailnet published stays remembered until it is removed.
    now.tailnet_entry = saved_.tailnet_entry;
    now.tailnet_program = saved_.tailnet_program;
    saved_ = now;
    (void)write_saved_ways(options_.state_dir, saved_);
  }

  {
    // The new state appears in one step, after every requested way is up. Until then running_ is
    // still false from stop(), so a pair.start that comes in meanwhile is answered with
    // net_stopped.
    std::lock_guard lock(mu_);
    running_ = true;
    ways_ = std::move(ways);
    cert_ = cert;
    tor_ = std::move(tor_service);
    tor_problem_ = tor_problem;
    require_approval_ = *approval;
  }
  announce_state();
  return status();
}

// Besides ending the ways, this cancels the live pairing code and clears the saved "on", so resume
// won't bring them back.
json Service::net_stop() {
  stop();
  gate_.cancel();
  {
    // The ports stay remembered for the next start; only "on" is forgotten.
    std::lock_guard lock(saved_mu_);
    saved_.on = false;
    (void)write_saved_ways(options_.state_dir, saved_);
  }
  announce_state();
  return status();
}

// Builds the full report and, as side effects, picks up a late onion name and rewrites net.json.
// It takes and releases mu_ several times, and the helpers it calls take it too, so the caller
// must not hold it.
json Service::status() {
  json listen = json::array();
  bool running;
  {
    std::lock_guard lock(mu_);
    running = running_;
    // A late onion name (tor was slow) is picked up here.
    for (auto& w : ways_) {
      if (w.kind == "tor" && w.host.empty()) {
        if (auto host = read_onion_hostname(options_.state_dir)) {
          w.host = *host;
          relay_->add_host("tor", *host);
          tor_problem_.reset();
        }
      }
    }
    for (const auto& w : ways_) {
      json item = {{"kind", w.kind}, {"phoneNeeds", phone_needs(w.kind)}};
      // A tor way still without its name gets no "url", and pair_start skips it for that reason.
      if (!w.host.empty()) {
        std::string scheme = w.tls ? "https://" : "http://";
        std::string port = (w.kind == "tor") ? "" : ":" + std::to_string(w.port);
        if (w.kind == "tailnet") port = w.port == (w.tls ? 443 : 80) ? "" : ":" + std::to_string(w.port);
        item["url"] = scheme + url_host(w.host) + port + "/";
        item["host"] = w.host;
      }
      item["port"] = w.port;
      item["tls"] = w.tls;
      if (!w.notice.empty()) item["notice"] = w.notice;
      if (w.kind == "lan" && cert_) item["fingerprint"] = cert_->fingerprint;
      if (w.kind == "tor") {
        item["ready"] = !w.host.empty() && tor_ && tor_->running();
        if (tor_problem_) item["problem"] = *tor_problem_;
      }
      if (w.kind == "tailnet") {
        // start_tailnet returns a way only after the entry was published, so one listed here is
        // ready by construction.
        item["ready"] = true;
        item["localPort"] = w.local_port;
        if (!w.problem.empty()) item["problem"] = w.problem;
      }
      listen.push_back(item);
    }
  }
  bool approval;
  {
    std::lock_guard lock(mu_);
    // Reported as false while stopped, whatever the last start asked for.
    approval = running && require_approval_;
  }
  json st = {{"state", running ? "running" : "stopped"},
             {"desktop", store_->desktop()},
             {"tailscale", tailscale_version()},
             {"tailnet", tailnet_info()},
             {"listen", listen},
             {"sessions", relay_->live_sessions()}};
  if (auto until = gate_.live_until()) st["pairingExpiresAtMs"] = *until;
  st["requireApproval"] = approval;
  {
    // A desktop page opened after a phone asked still sees the question.
    std::lock_guard lock(mu_);
    json waiting = json::array();
    for (const auto& [id, r] : waiting_requests_) waiting.push_back(r);
    st["pairRequests"] = waiting;
  }
  write_status_file(st);
  return st;
}

// Leaves "none" and null when no program is found, or an object that may carry a "problem". The
// client runs without mu_ held and the results are stored together at the end, so a slow client
// doesn't block status.
void Service::detect_tailnet(const std::optional<std::string>& given) {
  std::string version = "none";
  json info = nullptr;
  if (auto program = TailnetClient::locate(given)) {
    TailnetClient client(*program, kVersionWait);
    info = json::object();
    auto got = client.version(kVersionWait);
    const auto* failed = got ? nullptr : std::get_if<TunnelError>(&got.error());
    if (got) version = *got;
    // Only a timeout skips the status question; after any other version error the client is still
    // asked.
    if (failed && failed->code == "tailnet_timeout") {
      info["problem"] = error_to_json(*failed);  // a client that hangs is not asked twice
    } else if (auto st = client.status()) {
      info["backendState"] = st->backend_state;
      info["name"] = st->dns_name;
      info["https"] = st->https();
      if (auto bad = tailnet_not_usable(*st)) info["problem"] = error_to_json(*bad);
    } else {
      info["problem"] = error_to_json(st.error());
    }
  }
  std::lock_guard lock(mu_);
  tailscale_ = version;
  tailnet_ = info;
}

std::string Service::tailscale_version() {
  std::lock_guard lock(mu_);
  return tailscale_;
}

json Service::tailnet_info() {
  std::lock_guard lock(mu_);
  return tailnet_;
}

Result<Service::Way> Service::start_tailnet(const std::optional<std::string>& given, uint16_t remembered_port) {
  auto program = TailnetClient::locate(given);
  if (!program) return tailnet_errors::missing();
  TailnetClient client(*program);
  // The version is only for display, so failing to get it doesn't stop the start.
  if (auto version = client.version(kVersionWait)) {
    std::lock_guard lock(mu_);
    tailscale_ = *version;
  }
  auto st = client.status();
  if (!st) return Result<Way>::fail(st.error());
  if (auto bad = tailnet_not_usable(*st)) return *bad;
  bool https = st->https();
  std::string problem = https ? "" : tailnet_errors::no_https().message;
  // Runs at most twice. The first round may use HTTPS on 443; if the tailnet turns out to have no
  // certificates, the second publishes plain HTTP on 80. By then https is false, so the condition
  // for another round can't hold again.
  for (;;) {
    ListenerConfig config;
    config.kind = "tailnet";
    config.bind_address = "127.0.0.1";
    config.hosts = {st->dns_name};
    config.public_port = https ? 443 : 80;
    config.public_https = https;
    config.name_only = true;          // phones name the machine, never our loopback port
    config.address_is_shared = true;  // every phone arrives through the client, from 127.0.0.1
    // The same loopback port as last time keeps the published entry the same.
    Result<uint16_t> bound = static_cast<uint16_t>(0);
    if (remembered_port != 0) {
      config.port = remembered_port;
      bound = relay_->listen(config);
    }
    // Either no port is remembered or it couldn't be bound. A free one does without a notice, as
    // phones see only the machine's name.
    if (remembered_port == 0 || !bound) {
      config.port = 0;
      bound = relay_->listen(config);
    }
    if (!bound) return Result<Way>::fail(bound.error());
    const ServeEntry entry{st->dns_name, config.public_port, https, "http://127.0.0.1:" + std::to_string(*bound)};
    {
      // Remembered before it is made, so that a crash half-way still finds it.
      std::lock_guard lock(saved_mu_);
      saved_.tailnet_entry = entry;
      saved_.tailnet_program = *program;
      (void)write_saved_ways(options_.state_dir, saved_);
    }
    auto published = client.publish(entry);
    if (published) return Way{"tailnet", st->dns_name, entry.port, https, "", problem, *bound};
    // The entry and the listener are taken down before a retry, because the next round binds the
    // same loopback port again and would otherwise find it in use.
    remove_tailnet_entry();
    relay_->stop_listener("tailnet");
    const auto* te = std::get_if<TunnelError>(&published.error());
    if (https && te && te->code == "tailnet_no_https") {
      // The tailnet has no certificates after all: plain HTTP on the same relay port.
      https = false;
      problem = te->message;
      remembered_port = *bound;
      continue;
    }
    return Result<Way>::fail(published.error());
  }
}

// Copies the entry under the lock, runs the client without it, then locks again to forget the
// entry. With nothing remembered it returns at once, so repeated calls are harmless.
void Service::remove_tailnet_entry() {
  std::optional<ServeEntry> entry;
  std::string program;
  {
    std::lock_guard lock(saved_mu_);
    entry = saved_.tailnet_entry;
    program = saved_.tailnet_program;
  }
  if (!entry) return;
  if (program.empty()) program = TailnetClient::locate(std::nullopt).value_or("tailscale");
  // A client that cannot answer now keeps the entry remembered for the next try.
  if (!TailnetClient(program).remove(*entry)) return;
  std::lock_guard lock(saved_mu_);
  // The lock was released while the client ran, so the entry is cleared only if it is still the
  // one that was removed.
  if (saved_.tailnet_entry == entry) {
    saved_.tailnet_entry.reset();
    saved_.tailnet_program.clear();
    (void)write_saved_ways(options_.state_dir, saved_);
  }
}

// The pid and time go into a copy, so the answer to the desktop doesn't carry them. The file is
// readable by its owner only, and a failed write is ignored.
void Service::write_status_file(const json& st) {
  json copy = st;
  copy["pid"] = ::getpid();
  copy["updatedAtMs"] = options_.clock();
  (void)write_file_atomic(options_.state_dir / "net.json", copy.dump(2) + "\n", 0600);
}

void Service::announce_state() {
  json st = status();
  out_.event("net.state", {{"state", st["state"]}, {"desktop", st["desktop"]}, {"listen", st["listen"]}});
}

Result<json> Service::pair_start(const json& args) {
  (void)args;
  // Asking for status first also picks up an onion name that has just arrived, so its URL can be
  // offered with the code.
  json st = status();
  if (st["state"] != "running")
    return TunnelError{"net_stopped", "Ligue o acesso remoto antes de parear um telefone.", true};
  auto issued = gate_.issue();
  json urls = json::array();
  for (const auto& way : st["listen"]) {
    if (!way.contains("url")) continue;
    json u = {{"kind", way["kind"]},
              {"url", way["url"].get<std::string>() + "#pair=" + issued.code},
              {"phoneNeeds", way["phoneNeeds"]}};
    if (way.contains("fingerprint")) u["fingerprint"] = way["fingerprint"];
    urls.push_back(u);
  }
  return json{{"code", issued.code},
              {"expiresAtMs", issued.expires_at_ms},
              {"urls", urls},
              {"exchange", "/pair"},
              {"socket", "/pty"}};
}

// Handles a phone's request to pair and returns how long the relay should wait for the reply. Zero
// means answer has already been called; otherwise the desk's callback calls it later. Each path
// answers once.
std::chrono::milliseconds Service::pair_exchange(const json& body, const std::string& address,
                                                 const RelayHooks::PairAnswer& answer) {
  using std::chrono::milliseconds;
  auto code = text_member(body, "code");
  if (!code) {
    answer(400, {{"error", "invalid_request"}});
    return milliseconds(0);
  }
  uint64_t expires_at_ms = 0;
  switch (gate_.redeem(*code, address, &expires_at_ms)) {
    case PairingOutcome::rate_limited:
      answer(429, {{"error", "rate_limited"}});
      return milliseconds(0);
    case PairingOutcome::burnt:
      // The desktop shows a new code only when asked: guessing gets no fresh one.
      out_.event("pair.burnt", {{"wrongTries", options_.pairing.wrong_tries_per_code}});
      // The phone gets the same reply as for an ordinary wrong code; only the desktop learns by
      // event that the code is spent.
      answer(403, {{"error", "pairing_refused"}});
      return milliseconds(0);
    case PairingOutcome::refused:
      answer(403, {{"error", "pairing_refused"}});
      return milliseconds(0);
    case PairingOutcome::accepted:
      break;
  }
  // A missing name, or one clean_name rejects, becomes "Telefone".
  const std::string name = DeviceStore::clean_name(text_member(body, "name").value_or("")).value_or("Telefone");
  // A phone that still holds its earlier device proves it with that key.
  std::string same_phone;
  auto old_id = text_member(body, "deviceId");
  auto old_key = text_member(body, "deviceKey");
  // The old id counts only with its matching key. Without that proof same_phone stays empty and
  // the phone is paired as a new one.
  if (old_id && old_key && store_->verify(*old_id, *old_key)) same_phone = *old_id;
  bool approval;
  {
    std::lock_guard lock(mu_);
    approval = require_approval_;
  }
  if (!approval) {
    auto [status, reply] = finish_pairing(name, same_phone, std::nullopt);
    answer(status, std::move(reply));
    return milliseconds(0);
  }
  // The desktop's answer is awaited for what is left of the code's life.
  const uint64_t now = options_.clock();
  // Comparing first avoids unsigned wrap-around: a code expiring at 120000 with the clock at 30000
  // leaves 90000 ms, and one already past its end leaves 0.
  const milliseconds wait(expires_at_ms > now ? expires_at_ms - now : 0);
  // Nine random bytes make exactly 12 base64url characters after the prefix.
  const std::string id = "req_" + random_token(9);
  const json request = {{"requestId", id}, {"name", name}, {"address", address}, {"expiresAtMs", expires_at_ms}};
  {
    std::lock_guard lock(mu_);
    waiting_requests_[id] = request;
  }
  out_.event("pair.request", request);
  // The callback outlives this call, so it holds its own copies of the values. It first drops the
  // request from the waiting list, releasing mu_ before going on, so a status taken after the
  // outcome event no longer shows it.
  desk_->open(id, wait, [this, id, name, same_phone, answer](Verdict verdict) {
    {
      std::lock_guard lock(mu_);
      waiting_requests_.erase(id);
    }
    if (verdict == Verdict::approved) {
      auto [status, reply] = finish_pairing(name, same_phone, id);
      answer(status, std::move(reply));
      return;
    }
    const char* why = verdict == Verdict::refused ? "refused" : "timeout";
    out_.event("pair.refused", {{"requestId", id}, {"reason", why}});
    answer(403, {{"error", verdict == Verdict::refused ? "approval_refused" : "approval_timeout"}});
  });
  return wait;
}

// Stores the device, cuts off the one it replaces, tells the desktop and returns the HTTP status
// and body for the phone. Used both straight after a code is accepted and after an approval; only
// the latter has a request id to report.
std::pair<unsigned, json> Service::finish_pairing(const std::string& name, const std::string& same_phone,
                                                  const std::optional<std::string>& request_id) {
  auto made = store_->pair(name, same_phone, [this](const std::string& id) { return relay_->device_connected(id); });
  if (!made) return {500, {{"error", "store_failed"}}};
  // The earlier pairing of this phone goes as a revocation would.
  for (const auto& gone : made->replaced) {
    relay_->close_device(gone.id, 4401, "Dispositivo pareado de novo.");
    out_.event("devices.changed", {{"deviceId", gone.id}, {"revoked", true}, {"name", gone.name}});
  }
  json done = {{"device", DeviceStore::to_json(made->record)}};
  if (!made->replaced.empty()) done["replaced"] = made->replaced.front().id;
  if (request_id) done["requestId"] = *request_id;
  out_.event("pair.completed", done);
  // The device key is added to the phone's reply here and not to the pair.completed event.
  return {200,
          {{"deviceId", made->record.id},
           {"deviceKey", made->phone_key},
           {"name", made->record.name},
           {"desktop", store_->desktop()},
           {"socket", "/pty"}}};
}

Result<json> Service::pair_answer(const json& args) {
  auto id = text_member(args, "requestId");
  auto approve = args.find("approve");
  if (!id || approve == args.end() || !approve->is_boolean())
    return bad_args("\"requestId\" e \"approve\" (verdadeiro ou falso) são obrigatórios.");
  // The decision only wakes the desk; the phone's reply is sent by the callback given to it in
  // pair_exchange. False means that no request with this id is waiting, for example because its
  // time ran out.
  if (!desk_->decide(*id, approve->get<bool>()))
    return TunnelError{"request_unknown", "Este pedido de pareamento não está mais aguardando.", false};
  return json{{"requestId", *id}, {"approved", approve->get<bool>()}};
}

Result<json> Service::devices_rename(const json& args) {
  auto id = text_member(args, "deviceId");
  auto name = text_member(args, "name");
  if (!id || !name) return bad_args("\"deviceId\" e \"name\" são obrigatórios.");
  auto d = store_->rename(*id, *name);
  if (!d) return Result<json>::fail(d.error());
  // Event and answer are built from the record the store returned, not from the requested name.
  out_.event("devices.changed", {{"deviceId", d->id}, {"revoked", false}, {"name", d->name}});
  return DeviceStore::to_json(*d);
}

Result<json> Service::devices_revoke(const json& args) {
  auto id = text_member(args, "deviceId");
  if (!id) return bad_args("\"deviceId\" é obrigatório.");
  auto d = store_->revoke(*id);
  if (!d) return Result<json>::fail(d.error());
  // The store is changed before the connections are cut, so a phone that reconnects at once is
  // checked against the updated store.
  relay_->close_device(d->id, 4401, "Dispositivo revogado.");
  out_.event("devices.changed", {{"deviceId", d->id}, {"revoked", true}, {"name", d->name}});
  return json{{"deviceId", d->id}, {"revoked", true}};
}

}  // namespace velmor::sidecar
