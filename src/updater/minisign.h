// minisign signatures (Ed25519): the public key's and the signature's text
// forms, and the check of a file against both the signature and its trusted
// comment's global signature. Both the legacy form ("Ed", the file itself is
// signed) and the pre-hashed form ("ED", its BLAKE2b-512 hash is signed) verify.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmor::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key as the build carries it: Base64 of the key file's two lines (an
// untrusted comment, then the key line). The bare key line is accepted too.
Result<PublicKey> parse_public_key(std::string_view setting);

// A signature as a release manifest carries it: Base64 of the .minisig file's text.
Result<Signature> parse_signature(std::string_view encoded);

// Checks `file` (streamed for the pre-hashed form; read whole for the legacy one,
// up to `legacy_limit` bytes). The error names the cause.
Status verify_file(const std::filesystem::path& file, const Signature& sig, const PublicKey& key,
                   uint64_t legacy_limit = 1ull << 30);

// Lower-case hexadecimal of a key id in minisign's order (as `minisign` prints it).
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace velmor::updater
