// Random tokens, key hashes and constant-time comparison under the sidecar's
// names; the tokens and the comparison are the common ones.
#pragma once

#include <string>
#include <string_view>

namespace velmor::sidecar {

// `bytes` random bytes as unpadded base64url text.
std::string random_token(size_t bytes);
// BLAKE2b-256 of a key, as 64 lower-case hexadecimal digits.
std::string key_hash(std::string_view key);
// Lower-case hexadecimal of bytes.
std::string to_hex(std::string_view bytes);

}  // namespace velmor::sidecar
