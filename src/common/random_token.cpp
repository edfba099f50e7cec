#include "common/random_token.h"

#include <sodium.h>

#include <cstdint>
#include <vector>

namespace velmor {

namespace {

// sodium_init is cheap once done and safe to call from any thread; the
// generator must not be used before it has succeeded.
bool sodium_ready() { return sodium_init() >= 0; }

// Random bytes that are wiped when they go out of scope.
class RandomBytes {
 public:
  explicit RandomBytes(size_t n) : bytes_(n) {
    if (n > 0) randombytes_buf(bytes_.data(), bytes_.size());
  }
  ~RandomBytes() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  RandomBytes(const RandomBytes&) = delete;
  RandomBytes& operator=(const RandomBytes&) = delete;
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace

std::optional<std::string> random_hex_token(size_t bytes) {
  if (!sodium_ready()) return std::nullopt;
  RandomBytes raw(bytes);
  std::string out(bytes * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), raw.data(), raw.size());
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> random_base64url_token(size_t bytes) {
  if (!sodium_ready()) return std::nullopt;
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  RandomBytes raw(bytes);
  std::string out(sodium_base64_ENCODED_LEN(bytes, kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), kVariant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> random_code(std::string_view alphabet, size_t length) {
  if (!sodium_ready()) return std::nullopt;
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i)
    out.push_back(alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))]);
  return out;
}

}  // namespace velmor
