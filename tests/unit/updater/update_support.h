// Test helpers for the updater: a signing key made at test time (minisign's
// formats through libsodium), a loopback HTTP server, and tar.zst packages
// built byte by byte (so that hostile archives can be made too).
#pragma once

#include <sodium.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"
#include "support/temp_dir.h"

namespace velmor::updater::testing {

inline std::string b64(const void* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), len,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
inline std::string b64(const std::string& s) { return b64(s.data(), s.size()); }

inline std::string read_all(const std::filesystem::path& p) { return support::read_file(p); }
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

// A loopback HTTP/1.1 server answering by path; every answer closes its connection.
using HttpServer = fakes::LoopbackHttp;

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

using support::TempDir;

}  // namespace velmor::updater::testing
