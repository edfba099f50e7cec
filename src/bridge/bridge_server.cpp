/*
 * Opens a listening socket on the loopback address and runs phone connections from it on one I/O
 * thread. start_bridge checks the page folder, makes the secret, chooses and binds the port, then
 * hands the descriptor to serve_bridge, which fills a ConnectionContext and starts the Server. The
 * accept loop gives each accepted socket and that shared context to a connection task. Slots are
 * handed out through the context's promote function and come back when a permit is destroyed,
 * possibly after the Server is gone. App events go straight to the sessions object, not through
 * the loop.
 */
#include "bridge/bridge_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/log.h"
#include "bridge/connection_task.h"
#include "bridge/secret.h"
#include "common/thread_name.h"

namespace velmor::bridge {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr const char* kForwardedEvents[] = {"pty://exit", "pty://view", "browser://exit"};
// A pause after the system ran out of descriptors or memory, so that the
// loop does not spin while running connections give some back.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string errno_text(int err) { return std::system_category().message(err); }

// The authenticated connections' slots and their numbering, shared with the
// connection tasks (which may outlive the listener by a moment).
struct Slots {
  explicit Slots(size_t limit) : max(limit) {}
  const size_t max;
  std::atomic<size_t> live{0};
  // The next number to give out. It starts at 1, so after three admissions it holds 4 and
  // admitted() answers 3.
  std::atomic<uint64_t> counter{1};
};

// One connection slot, given back when the connection lets it go.
struct SlotPermit {
  // Making a permit does not raise live. The caller must have counted the slot already, as promote
  // does, because the destructor subtracts one regardless.
  explicit SlotPermit(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  ~SlotPermit() { slots_->live.fetch_sub(1); }
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;

 private:
  std::shared_ptr<Slots> slots_;
};

class Server : public BridgeServer {
 public:
  Server(std::shared_ptr<app::AppHandle> app, uint16_t port, std::shared_ptr<const ConnectionContext> context,
         std::shared_ptr<Slots> slots)
      : app_(std::move(app)), port_(port), context_(std::move(context)), slots_(std::move(slots)) {}

  ~Server() override { stop(); }

  uint16_t port() const override { return port_; }
  uint64_t admitted() const override { return slots_->counter.load() - 1; }
  size_t live_connections() const override { return slots_->live.load(); }

  // Called by serve_bridge before the server is handed out. It takes over the descriptor even when
  // it fails; in that case no thread exists and stop() has nothing to join.
  void start(int listener_fd) {
    error_code ec;
    acceptor_.assign(tcp::v4(), listener_fd, ec);
    if (ec) {
      ::close(listener_fd);
      log("Não foi possível preparar a ponte do Velmor: " + ec.message());
      return;
    }
    log("Ponte Velmor em ws://127.0.0.1:" + std::to_string(port_));
    if (app_) {
      std::lock_guard lk(subs_mu_);
      for (const char* name : kForwardedEvents) {
        // The callback holds the sessions object and its own copy of the event name, not this
        // server, so an event delivered during shutdown touches no Server member.
        subscriptions_.push_back(app_->subscribe(name, [sessions = context_->sessions, event = std::string(name)](
                                                           const std::string&, const std::string& payload_json) {
          sessions->broadcast_event(event, payload_json);
        }));
      }
    }
    // This queues the loop, which first runs when the thread below enters ioc_.run(). It has to
    // come first, because run() returns at once when it finds no work.
    net::co_spawn(
        ioc_, [this]() -> net::awaitable<void> { co_await accept_loop(); }, net::detached);
    thread_ = std::jthread([this](std::stop_token stop) {
      set_thread_name("ponte");
      std::stop_callback on_stop(stop, [this] { ioc_.stop(); });
      try {
        ioc_.run();
      } catch (...) {
      }
    });
  }

  void stop() override {
    // stop() may be called directly and then again by the destructor; the flag lets the steps run
    // once. Events are cut off first, then run() is told to return, and the join waits for the
    // handler in progress.
    std::call_once(stopped_, [this] {
      unsubscribe_all();
      ioc_.stop();
      if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
      }
    });
  }

 private:
  void log(const std::string& line) const {
    if (context_->log) context_->log(line);
  }

  void unsubscribe_all() {
    std::vector<uint64_t> ids;
    {
      // Both the stopping thread and the accept loop can get here. The swap gives the ids to
      // whichever comes first and leaves the other an empty list, and the app is then called
      // without the lock held.
      std::lock_guard lk(subs_mu_);
      ids.swap(subscriptions_);
    }
    if (app_)
      for (auto id : ids) app_->unsubscribe(id);
  }

  net::awaitable<void> accept_loop() {
    try {
      for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          if (!acceptor_.is_open()) break;
          log("Ponte: falha ao aceitar conexão: " + ec.message());
          // The errno constants below apply to the system category. An error of another category
          // counts as 0, matches none of them and ends the loop.
          const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
          if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            net::steady_timer pause(ioc_);
            pause.expires_after(kAcceptBackoff);
            // Waiting on a timer leaves the I/O thread free for running connections, where a sleep
            // would hold them up. The wait's own result is not looked at.
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
          }
          if (err == ECONNABORTED || err == EPROTO || err == EINTR) continue;
          break;  // the listener itself is broken
        }
        // A keystroke's echo must not wait for the acknowledgement of the
        // call's result frame before it.
        socket.set_option(tcp::no_delay(true), ec);
        try {
          start_connection_task(std::move(socket), context_);
        } catch (const std::exception& e) {
          // One connection that cannot start never ends the loop for the others.
          log(std::string("Ponte: falha ao aceitar conexão: ") + e.what());
        }
      }
    } catch (...) {
    }
    // Reached when the loop ends by itself. After ioc_.stop() the coroutine is left suspended at
    // its await, which is why stop() unsubscribes as well.
    unsubscribe_all();
  }

  std::shared_ptr<app::AppHandle> app_;
  const uint16_t port_;
  std::shared_ptr<const ConnectionContext> context_;
  std::shared_ptr<Slots> slots_;
  std::mutex subs_mu_;
  std::vector<uint64_t> subscriptions_;
  std::once_flag stopped_;
  // The order of these three members matters. Destruction runs backwards, so the thread goes
  // before the acceptor, and the acceptor before the context it was made from. The 1 tells Asio
  // that one thread runs the context.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<BridgeServer> serve_bridge(std::shared_ptr<app::AppHandle> app, int listener_fd, uint16_t port,
                                           BridgeConfig config, std::shared_ptr<BridgeSessions> sessions,
                                           std::shared_ptr<PairedDevices> devices, BridgeServerOptions options) {
  auto context = std::make_shared<ConnectionContext>();
  context->config = std::move(config);
  context->config.port = port;  // the Host check names the port actually bound
  context->sessions = std::move(sessions);
  context->devices = std::move(devices);
  context->intake = options.intake ? std::move(options.intake) : unavailable_call_intake();
  context->detach_subscriber = std::move(options.detach_subscriber);
  context->timings = options.timings;
  context->log = options.log ? std::move(options.log) : [](const std::string& line) { app::log_bare(line); };
  // All the bridge's peers are local: one share for every address.
  context->waiting = std::make_shared<PeerGate>(options.max_waiting, options.max_waiting);
  auto slots = std::make_shared<Slots>(options.max_connections);
  // A full house refuses: no answer, no log, no number.
  context->promote = [slots]() -> std::optional<Promotion> {
    // Counting first and judging by the earlier value keeps two callers from both taking the last
    // place. With max 8 and 7 live, the caller sees 7 and is admitted as the eighth; with 8 live
    // it sees 8 and takes its count back.
    if (slots->live.fetch_add(1) >= slots->max) {
      slots->live.fetch_sub(1);
      return std::nullopt;
    }
    auto permit = std::make_shared<SlotPermit>(slots);
    return Promotion{std::move(permit), slots->counter.fetch_add(1)};
  };
  auto server = std::make_shared<Server>(std::move(app), port, std::move(context), std::move(slots));
  server->start(listener_fd);
  return server;
}

// For example "+3721" gives 3721 and "00080" gives 80, while "++80" and "0" give the default with
// from_environment false, which later permits the move to a free port.
PortChoice bridge_port_from(const std::optional<std::string>& value) {
  PortChoice fallback;
  if (!value) return fallback;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit also prevents overflow: n enters a step at 65535 or less, so it is
    // at most 655359 when tested.
    if (n > 65535) return fallback;
  }
  if (n == 0) return fallback;
  return PortChoice{static_cast<uint16_t>(n), true};
}

bool dev_open_switch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--dev-open-bridge") return true;
  return false;
}

Result<BoundListener> bind_bridge_listener(PortChoice choice, const std::function<void(const std::string&)>& log_line) {
  // Gives a listening descriptor, or -1 with the reason in err. errno is saved before close(),
  // which may overwrite it.
  auto open_at = [](uint16_t port, int& err) -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int err = 0;
  int fd = open_at(choice.port, err);
  // A taken port is replaced just when it is the default; a port named in the environment gives
  // the error instead, as do other failures. Port 0 lets the kernel pick a free one.
  if (fd < 0 && err == EADDRINUSE && !choice.from_environment) {
    if (log_line)
      log_line("porta " + std::to_string(choice.port) + " da ponte ocupada; usando uma porta livre do loopback");
    fd = open_at(0, err);
  }
  if (fd < 0) return text_error("Não foi possível abrir a ponte do Velmor: " + errno_text(err));
  // F_SETFL replaces the status flags, so the present ones are read first and kept. Without
  // O_NONBLOCK an accept could block the thread that also serves the connections.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    err = errno;
    ::close(fd);
    return text_error("Não foi possível preparar a ponte do Velmor: " + errno_text(err));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The socket is asked for its port because after the fallback choice.port is not the one in use.
  // Until the successful return fd belongs to this function, so each failure closes it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    err = errno;
    ::close(fd);
    return text_error("Endereço da ponte do Velmor indisponível: " + errno_text(err));
  }
  uint16_t port = 0;
  if (local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  } else if (local.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  } else {
    ::close(fd);
    return text_error("Endereço da ponte do Velmor indisponível: invalid argument");
  }
  return BoundListener{fd, port};
}

Result<std::filesystem::path> locate_mobile_folder(const Result<std::filesystem::path>& resource_folder) {
  if (!resource_folder) return text_error("diretório de recursos indisponível: " + error_text(resource_folder.error()));
  auto folder = resource_folder.value() / "mobile";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / "mobile.html", ec))
    return text_error("bundle da página do celular não encontrado");
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return text_error("bundle da página do celular inválido: " + ec.message());
  return canonical;
}

Result<std::filesystem::path> program_resource_folder() {
  std::error_code ec;
  // On Linux this link names the running executable, whatever the working directory or the first
  // argument says.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return text_error(ec.message());
  if (!exe.has_parent_path()) return text_error("the program has no folder");
  return exe.parent_path();
}

Result<StartedBridge> start_bridge(std::shared_ptr<app::AppHandle> app, const BridgeStartInputs& inputs,
                                   BridgeServerOptions options) {
  // The folder and the secret come before the bind, so that a failure in either returns while
  // there is no descriptor to close.
  auto folder = locate_mobile_folder(inputs.resource_folder);
  if (!folder) return Result<StartedBridge>::fail(folder.error());
  StartedBridge started;
  started.mobile_folder = std::move(folder.value());
  try {
    started.secret = make_bridge_secret();
  } catch (const std::exception& e) {
    return text_error(std::string("Não foi possível abrir a ponte do Velmor: ") + e.what());
  }
  const PortChoice choice = bridge_port_from(inputs.port_text);
  const bool open = dev_open_switch(inputs.args);
  auto bound = bind_bridge_listener(choice, [](const std::string& line) { app::log_line(line); });
  if (!bound) return Result<StartedBridge>::fail(bound.error());
  if (open)
    app::log_line("[rede] aviso: --dev-open-bridge ligado: a ponte aceita qualquer cliente local sem credencial");
  started.port = bound->port;
  started.sessions = std::make_shared<BridgeSessions>();
  started.devices = std::make_shared<PairedDevices>();
  // The descriptor passes to the server here. Sessions and devices are shared with the returned
  // StartedBridge, so its holder works on the same objects as the connections.
  started.server = serve_bridge(std::move(app), bound->fd, bound->port, BridgeConfig{started.secret, open},
                                started.sessions, started.devices, std::move(options));
  return started;
}

}  // namespace velmor::bridge
