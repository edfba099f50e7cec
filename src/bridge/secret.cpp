#include "bridge/secret.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace velmor::bridge {

std::string make_bridge_secret() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::array<char, sodium_base64_ENCODED_LEN(32, kVariant)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
  sodium_memzero(bytes.data(), bytes.size());
  std::string out(text.data());
  sodium_memzero(text.data(), text.size());
  return out;
}

}  // namespace velmor::bridge
