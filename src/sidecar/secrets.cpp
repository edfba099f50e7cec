#include "sidecar/secrets.h"

#include <sodium.h>

#include "common/random_token.h"
#include "common/secret_compare.h"

namespace velmor::sidecar {

// The program starts libsodium before anything else and refuses to run without
// it, so a token can always be made here.
std::string random_token(size_t bytes) { return random_base64url_token(bytes).value(); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string key_hash(std::string_view key) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace velmor::sidecar
