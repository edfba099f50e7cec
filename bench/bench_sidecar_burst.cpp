// The tunnel sidecar (the velmor-tunnel program itself) through bursts of TLS
// connections on its LAN way that never finish their handshake: in each round
// thousands of connections, half of them idle before the handshake and half
// stopped after their ClientHello, come from one loopback address or from
// 250, are held, then all closed. Reported from /proc/<pid>/status (VmRSS): the
// sidecar's resident memory when quiet, at the peak of the bursts, and once
// they have gone; and a paired phone's connect time over the same way (TLS,
// the WebSocket upgrade, its welcome) while the burst holds the listener.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/support/stats.h"
#include "bridge/bridge_server.h"
#include "bridge/device_registry.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

using namespace velmor;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSecret = "benchmark-secret-benchmark-secret-benchmark";
constexpr int kRounds = 3;
constexpr int kPerRound = 7000;

// VmRSS of a process in KiB, or 0 once it is gone.
uint64_t vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The sidecar as the desktop program runs it: its line protocol on standard
// input and output, this process as the parent it watches.
class Sidecar {
 public:
  Sidecar(const std::filesystem::path& state, std::function<void(const json&)> on_event)
      : on_event_(std::move(on_event)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {VELMOR_TUNNEL_SIDECAR, "serve-stdio",  "--state-dir",
                                     state.string(),        "--parent-pid", std::to_string(::getpid())};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Sidecar() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The result of one request, or none (events met meanwhile go to on_event).
  std::optional<json> call(const std::string& cmd, const json& args) {
    const uint64_t id = next_id_++;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    for (;;) {
      auto f = frame(std::chrono::seconds(30));
      if (!f) return std::nullopt;
      if (f->contains("event")) continue;
      if (f->value("id", uint64_t{0}) != id) continue;
      if (f->value("ok", false)) return (*f)["result"];
      std::fprintf(stderr, "%s: %s\n", cmd.c_str(), f->dump().c_str());
      return std::nullopt;
    }
  }
  // Waits for an event of this name (others are handed on as they come).
  bool wait_event(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto f = frame(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (f && f->value("event", "") == name) return true;
    }
    return false;
  }

 private:
  std::optional<json> frame(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        json f = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (f.is_object() && f.contains("event") && on_event_) on_event_(f);
        return f;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::function<void(const json&)> on_event_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  uint64_t next_id_ = 1;
  std::string buf_;
};

// One connection of the burst, from one of many loopback source addresses:
// idle (TCP only), or stopped right after its ClientHello.
struct Peer {
  int fd = -1;
  SSL* ssl = nullptr;
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& o) noexcept : fd(o.fd), ssl(o.ssl) { o.fd = -1, o.ssl = nullptr; }
  ~Peer() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

std::optional<Peer> open_peer(uint16_t port, int source, bool hello, SSL_CTX* ctx) {
  // 127.0.1.1, 127.0.1.2, ...
  Peer p;
  p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p.fd < 0) return std::nullopt;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + source));
  if (::bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  if (hello) {
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
    p.ssl = SSL_new(ctx);
    SSL_set_fd(p.ssl, p.fd);
    SSL_connect(p.ssl);  // writes the ClientHello and would wait for the server: left there
  }
  return p;
}

// A paired phone over the LAN way: TLS, the upgrade with its device, the
// hello and the welcome. Its time in milliseconds, or none when it failed.
std::optional<double> phone_connect_ms(uint16_t lan, const std::string& id, const std::string& key) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace ssl = net::ssl;
  namespace websocket = beast::websocket;
  const auto t0 = Clock::now();
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);  // the LAN way's own self-signed certificate
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), lan));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set("x-velmor-device-id", id);
      r.set("x-velmor-device-key", key);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(lan), "/pty");
    ws.write(net::buffer(std::string(R"({"type":"hello","version":1})")));
    beast::flat_buffer buf;
    ws.read(buf);
    if (beast::buffers_to_string(buf.data()).find("\"welcome\"") == std::string::npos) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return ms;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phone: %s after %.0f ms\n", e.what(),
                 std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return std::nullopt;
  }
}

// From one source address (a single peer's flood) or from 250 of them.
void BM_TlsBurstMemory(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  state.SetLabel(sources == 1 ? "from one address" : "from " + std::to_string(sources) + " addresses");
  // Thousands of descriptors here; the sidecar inherits the same limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(kPerRound + 512)) {
    state.SkipWithError("too few file descriptors for a burst");
    return;
  }

  support::TempDir dir{"velmor-bench-burst"};
  std::filesystem::create_directories(dir.path() / "page");
  std::ofstream(dir.path() / "page" / "mobile.html") << "<p>phone page</p>";
  auto sessions = std::make_shared<bridge::BridgeSessions>();
  auto devices = std::make_shared<bridge::PairedDevices>();
  bridge::BridgeDeviceRegistry registry{sessions, devices};
  auto bound = bridge::bind_bridge_listener(bridge::PortChoice{0, true}, {});
  bridge::BridgeServerOptions options;
  options.log = [](const std::string&) {};
  auto server = bridge::serve_bridge(nullptr, bound->fd, bound->port, bridge::BridgeConfig{kSecret, false}, sessions,
                                     devices, options);

  Sidecar sidecar(dir.path() / "state", [&](const json& f) {
    if (f.value("event", "") == "pair.completed") registry.upsert_device(f["data"]["device"]);
  });
  auto started = sidecar.call("net.start", {{"staticDir", (dir.path() / "page").string()},
                                            {"bridgeUrl", "http://127.0.0.1:" + std::to_string(server->port())},
                                            {"proxySecret", kSecret},
                                            {"lan", true},
                                            {"lanAddress", "127.0.0.1"}});
  uint16_t loop = 0, lan = 0;
  if (started)
    for (const auto& way : (*started)["listen"]) {
      if (way["kind"] == "loopback") loop = way["port"];
      if (way["kind"] == "lan") lan = way["port"];
    }
  auto code = sidecar.call("pair.start", json::object());
  if (!loop || !lan || !code) {
    state.SkipWithError("the sidecar did not start its ways in");
    server->stop();
    return;
  }
  auto paired = support::http_request(loop, boost::beast::http::verb::post, "/pair",
                                      json{{"code", (*code)["code"]}, {"name", "bench"}}.dump());
  const json got = paired ? json::parse(paired->body, nullptr, false) : json();
  if (!got.is_object() || !got.contains("deviceKey") ||
      !sidecar.wait_event("pair.completed", std::chrono::seconds(5))) {
    state.SkipWithError("pairing failed");
    server->stop();
    return;
  }
  const std::string id = got["deviceId"], key = got["deviceKey"];

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const pid_t pid = sidecar.pid();
  std::vector<double> connect_ms;
  uint64_t quiet = 0, peak = 0, after = 0;
  std::vector<uint64_t> after_each;
  int failed_phones = 0, refused_peers = 0;

  for (auto _ : state) {
    // Quiet: one phone has come and gone, so what the first connection makes
    // once is counted in.
    if (auto ms = phone_connect_ms(lan, id, key); !ms) ++failed_phones;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    quiet = vm_rss_kib(pid);
    peak = quiet;
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<bool> bursting{true};
      std::thread sampler([&] {
        while (bursting) {
          peak = std::max(peak, vm_rss_kib(pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      std::thread phone([&] {
        while (bursting) {
          if (auto ms = phone_connect_ms(lan, id, key))
            connect_ms.push_back(*ms);
          else
            ++failed_phones;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      std::vector<Peer> peers;
      peers.reserve(kPerRound);
      for (int i = 0; i < kPerRound; ++i) {
        if (auto p = open_peer(lan, i % sources, i % 2 == 1, ctx))
          peers.push_back(std::move(*p));
        else
          ++refused_peers;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // held a while
      peers.clear();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bursting = false;
      sampler.join();
      phone.join();
      // Gone: the sidecar has seen every close and is quiet again.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      after_each.push_back(vm_rss_kib(pid));
    }
    after = after_each.back();
  }
  SSL_CTX_free(ctx);
  server->stop();

  state.counters["rss_quiet_kib"] = static_cast<double>(quiet);
  state.counters["rss_peak_kib"] = static_cast<double>(peak);
  state.counters["rss_after_kib"] = static_cast<double>(after);
  state.counters["phone_connect_p50_ms"] = bench::percentile(connect_ms, 0.50);
  state.counters["phone_connect_max_ms"] =
      connect_ms.empty() ? 0 : *std::max_element(connect_ms.begin(), connect_ms.end());
  state.counters["phone_connects"] = static_cast<double>(connect_ms.size());
  state.counters["phone_failures"] = failed_phones;
  state.counters["peers_not_connected"] = refused_peers;
  std::printf("sidecar VmRSS: quiet %.1f MiB, peak %.1f MiB, after each round", quiet / 1024.0, peak / 1024.0);
  for (auto kib : after_each) std::printf(" %.1f", kib / 1024.0);
  std::printf(" MiB (%d rounds of %d TLS connections from %d addresses, half after their ClientHello)\n", kRounds,
              kPerRound, sources);
}
BENCHMARK(BM_TlsBurstMemory)->Arg(1)->Arg(250)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
