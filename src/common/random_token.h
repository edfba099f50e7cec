// Random tokens and codes from libsodium's generator (the kernel's random
// source), in each of the text forms the program hands out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// `bytes` random bytes as lower-case hexadecimal: 2 × bytes characters of 0-9 a-f.
// None only when libsodium cannot start.
std::optional<std::string> random_hex_token(size_t bytes);

// `bytes` random bytes as URL-safe Base64 without padding: ceil(4 × bytes / 3)
// characters of A-Z a-z 0-9 - _ (32 bytes give 43). None only when libsodium
// cannot start.
std::optional<std::string> random_base64url_token(size_t bytes);

// `length` characters, each drawn uniformly from `alphabet` (1 to 2^32 - 1
// characters, each a single byte). None only when libsodium cannot start.
std::optional<std::string> random_code(std::string_view alphabet, size_t length);

}  // namespace velmor
