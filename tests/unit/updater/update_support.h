// Test helpers for the updater: a signing key made at test time (minisign's
// formats through libsodium), a loopback HTTP server, and tar.zst packages
// built byte by byte (so that hostile archives can be made too).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velmor::updater::testing {

inline std::string b64(const void* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), len,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
inline std::string b64(const std::string& s) { return b64(s.data(), s.size()); }

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_all(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A minisign key pair made with libsodium.
struct SigningKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static SigningKey make() {
    if (sodium_init() < 0) std::abort();
    SigningKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }
  // The public key file's text and the build setting (its Base64).
  std::string public_file() const {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + b64(line) + "\n";
  }
  std::string setting() const { return b64(public_file()); }

  // The .minisig text for `data`: pre-hashed ("ED") or legacy ("Ed").
  std::string sign_text(const std::string& data, bool prehashed = true,
                        const std::string& trusted = "timestamp:1700000000\tfile:package") const {
    std::vector<unsigned char> msg(data.begin(), data.end());
    if (prehashed) {
      msg.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(msg.data(), msg.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
    }
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::vector<unsigned char> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted.begin(), trusted.end());
    std::array<unsigned char, 64> gsig{};
    crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk.data());
    return "untrusted comment: signature from a test key\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
           b64(gsig.data(), gsig.size()) + "\n";
  }
  // As a release manifest carries it.
  std::string sign(const std::string& data, bool prehashed = true) const { return b64(sign_text(data, prehashed)); }
};

// A loopback HTTP/1.1 server on 127.0.0.1 and a port of the system's choice.
// Every answer closes its connection.
class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;     // for a redirect
    bool send_length = true;  // false: the body ends with the connection
    size_t claim_length = 0;  // when set: announce this length, send the body, then wait for the client to go
  };

  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~HttpServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  // Stalled answers whose client went away before the server gave up.
  int left_early(const std::string& path) {
    std::lock_guard lk(mu_);
    return left_early_[path];
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r{404, "not found", "", true};
    {
      std::lock_guard lk(mu_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    if (r.send_length)
      head += "Content-Length: " + std::to_string(r.claim_length ? r.claim_length : r.body.size()) + "\r\n";
    head += "\r\n";
    std::string all = head + r.body;
    for (size_t off = 0; off < all.size();) {
      ssize_t n = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    if (r.claim_length) {
      // A stalled transfer: the rest never comes; at most 20 s for the client to leave.
      pollfd p{c, POLLIN, 0};
      int ready = 0;
      for (int waited = 0; waited < 200 && (ready = ::poll(&p, 1, 100)) == 0;) ++waited;
      if (ready > 0) {
        std::lock_guard lk(mu_);
        ++left_early_[path];
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, int> left_early_;
  std::jthread thread_;
};

// A ustar archive, entry by entry.
class TarWriter {
 public:
  // type: '0' file, '5' folder, '1' hard link, '2' symbolic link, '3' device, '6' pipe.
  TarWriter& add(const std::string& name, const std::string& data, char type = '0', unsigned mode = 0644,
                 const std::string& link = "") {
    std::array<char, 512> h{};
    std::snprintf(h.data(), 100, "%s", name.c_str());
    std::snprintf(h.data() + 100, 8, "%07o", mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011lo", static_cast<unsigned long>(type == '0' ? data.size() : 0));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    std::memset(h.data() + 148, ' ', 8);
    h[156] = type;
    std::snprintf(h.data() + 157, 100, "%s", link.c_str());
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    unsigned sum = 0;
    for (char ch : h) sum += static_cast<unsigned char>(ch);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    out_.append(h.data(), h.size());
    if (type == '0') {
      out_ += data;
      out_.append((512 - data.size() % 512) % 512, '\0');
    }
    return *this;
  }
  std::string tar() const { return out_ + std::string(1024, '\0'); }
  std::string tar_zst() const {
    std::string t = tar();
    std::string z(ZSTD_compressBound(t.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), t.data(), t.size(), 3));
    return z;
  }

 private:
  std::string out_;
};

// A private temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "velmor-upd-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace velmor::updater::testing
