// A TCP proxy on the loopback that a test owns, to play a network that fails
// under a client: it forwards each connection it accepts to one upstream
// address, and on the test's word it resets every connection at once (RST),
// refuses new ones, or goes silent (a "black hole": what is open stops moving
// for good, new connections wait unaccepted) until it is told to resume.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::support {

class CutProxy {
 public:
  // Listens on `listen_address`:`listen_port` and forwards to
  // `upstream_address`:`upstream_port` (numeric IPv4 loopback addresses).
  CutProxy(const std::string& listen_address, uint16_t listen_port, const std::string& upstream_address,
           uint16_t upstream_port)
      : upstream_(endpoint(upstream_address, upstream_port)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = endpoint(listen_address, listen_port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 64) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] {
      run();
      ended_ = true;
    });
  }
  ~CutProxy() {
    stopping_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) {
      ::close(p.client);
      ::close(p.upstream);
    }
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  bool listening() const { return listener_ >= 0 && thread_.joinable(); }
  // Connections accepted and forwarded so far.
  int forwarded() const { return forwarded_.load(); }
  // Connections open now and still moving (black-holed ones are not counted).
  int moving() const { return moving_.load(); }

  // Resets every connection now (both ends get an RST), including those that
  // went silent in a black hole; from now on new ones are reset as they come.
  void cut_and_refuse() { command(Mode::refuse, true); }
  // What is open stops moving, without a word to either end, and stays so;
  // new connections are left waiting in the listen queue.
  void black_hole() { command(Mode::hole, false); }
  // New connections are accepted and forwarded again (those that waited in
  // the listen queue first).
  void resume() { command(Mode::forward, false); }

 private:
  enum class Mode { forward, refuse, hole };
  struct Pair {
    int client = -1, upstream = -1;
    std::string to_upstream, to_client;  // read from one end, not yet written to the other
    bool client_eof = false, upstream_eof = false;
    bool dead = false;  // black-holed: never read nor written again
  };

  static sockaddr_in endpoint(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
  }
  static void reset(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

  // Applied by the loop before this returns, so the test knows the network
  // is in its new state.
  void command(Mode mode, bool cut) {
    uint64_t mine = 0;
    {
      std::lock_guard lock(mu_);
      wanted_ = mode;
      cut_ = cut_ || cut;
      mine = ++asked_;
    }
    poke();
    while (applied_.load() < mine && thread_.joinable() && !ended_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void poke() {
    const char c = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
  }

  void run() {
    Mode mode = Mode::forward;
    while (!stopping_) {
      bool cut = false;
      uint64_t seen = 0;
      {
        std::lock_guard lock(mu_);
        if (wanted_ == Mode::hole && mode != Mode::hole)
          for (auto& p : pairs_) p.dead = true;
        mode = wanted_;
        cut = cut_;
        cut_ = false;
        seen = asked_;
      }
      if (cut) {
        for (auto& p : pairs_) {
          reset(p.client);
          reset(p.upstream);
        }
        pairs_.clear();
      }
      applied_.store(seen);
      count_moving();

      std::vector<pollfd> fds;
      std::vector<std::pair<Pair*, bool>> owners;  // (pair, is the client end) for fds[2...]
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listener_, static_cast<short>(mode == Mode::hole ? 0 : POLLIN), 0});
      for (auto& p : pairs_) {
        if (p.dead) continue;
        short client_events = 0, upstream_events = 0;
        if (!p.client_eof && p.to_upstream.size() < kBufferLimit) client_events |= POLLIN;
        if (!p.to_client.empty()) client_events |= POLLOUT;
        if (!p.upstream_eof && p.to_client.size() < kBufferLimit) upstream_events |= POLLIN;
        if (!p.to_upstream.empty()) upstream_events |= POLLOUT;
        fds.push_back({p.client, client_events, 0});
        owners.emplace_back(&p, true);
        fds.push_back({p.upstream, upstream_events, 0});
        owners.emplace_back(&p, false);
      }
      if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char sink[64];
        while (::read(wake_[0], sink, sizeof sink) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept_all(mode);
      std::vector<Pair*> broken;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto [p, is_client] = owners[i - 2];
        if (!move(*p, is_client, fds[i].revents)) broken.push_back(p);
      }
      pairs_.remove_if([&](Pair& p) {
        const bool gone = std::find(broken.begin(), broken.end(), &p) != broken.end() ||
                          (p.client_eof && p.upstream_eof && p.to_client.empty() && p.to_upstream.empty());
        if (gone) {
          ::close(p.client);
          ::close(p.upstream);
        }
        return gone;
      });
    }
  }

  void accept_all(Mode mode) {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      if (mode == Mode::refuse) {
        reset(client);
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(upstream, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        reset(client);
        ::close(upstream);
        continue;
      }
      ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Pair p;
      p.client = client;
      p.upstream = upstream;
      pairs_.push_back(std::move(p));
      forwarded_.fetch_add(1);
    }
  }

  // Moves bytes for one end; false when the connection broke (a reset on one
  // side is passed on as a reset to the other).
  bool move(Pair& p, bool is_client, short revents) {
    const int from = is_client ? p.client : p.upstream;
    std::string& inbound = is_client ? p.to_upstream : p.to_client;
    std::string& outbound = is_client ? p.to_client : p.to_upstream;
    bool& eof = is_client ? p.client_eof : p.upstream_eof;
    const int other = is_client ? p.upstream : p.client;
    if (revents & POLLOUT) {
      const ssize_t n = ::send(from, outbound.data(), outbound.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return pass_reset(p);
      if (n > 0) outbound.erase(0, static_cast<size_t>(n));
      if (outbound.empty() && (is_client ? p.upstream_eof : p.client_eof)) ::shutdown(from, SHUT_WR);
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      // Hung up after its end of the stream: nothing more can move here.
      if (eof) return !(revents & (POLLHUP | POLLERR));
      char buf[65536];
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return pass_reset(p);
      if (n == 0) {
        eof = true;
        if (inbound.empty()) ::shutdown(other, SHUT_WR);
      }
      if (n > 0) inbound.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool pass_reset(Pair& p) {
    const linger hard{1, 0};
    ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::setsockopt(p.upstream, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return false;
  }
  void count_moving() {
    int n = 0;
    for (const auto& p : pairs_)
      if (!p.dead) ++n;
    moving_.store(n);
  }

  static constexpr size_t kBufferLimit = 1 << 20;
  const sockaddr_in upstream_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_{false}, ended_{false};
  std::atomic<int> forwarded_{0}, moving_{0};
  std::atomic<uint64_t> applied_{0};
  std::mutex mu_;
  uint64_t asked_ = 0;
  Mode wanted_ = Mode::forward;
  bool cut_ = false;
  std::list<Pair> pairs_;  // the loop's thread only
};

}  // namespace velmor::support
