/*
 * Turns the text forms of a minisign key and signature into fixed-size byte arrays and checks a
 * file against them with libsodium. The two parsers supply what verify_file needs; it compares the
 * key ids, then verifies the file's content, and last the trusted comment. The parsers check
 * decoded lengths before copying, so the fixed-size copies stay within the decoded bytes. Parsing
 * and verifying both start with sodium_ready, as libsodium has to be initialised before use.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"

namespace velmor::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init gives 0 the first time, 1 when it has already run and a negative value on failure,
// hence the >= 0. The static local runs it once even when several threads arrive together, and the
// outcome is remembered.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
  text = trim(text);
  // An upper bound for the decoded size: the 56 characters of a key line give 56 / 4 * 3 + 3 = 45
  // bytes of room for 42. The resize below cuts it to the real length.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at the first character that is not Base64 and can still report
  // success, so the text is accepted only when `end` has reached its end. This variant requires
  // the padding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

// The lines are views into `text`, whose buffer has to outlive them. A final newline adds no empty
// line, so "a\nb\n" gives two.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Feeds the file to `eat` in pieces. Empty on success, else the error text.
template <class F>
std::string read_pieces(const std::filesystem::path& file, F&& eat) {
  UniqueFd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return std::strerror(errno);
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (n == 0) return {};
    // `eat` ends the reading by returning false. Only the legacy branch of verify_file does so, at
    // its size limit, which is why the text speaks of size.
    if (!eat(buf.data(), static_cast<size_t>(n))) return "the package is too large to verify";
  }
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // The test comes before the decrement, so i runs from 7 down to 0 without the unsigned index
  // wrapping. The bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

Result<PublicKey> parse_public_key(std::string_view setting) {
  if (!sodium_ready()) return Result<PublicKey>::fail_text("the signature library could not start");
  setting = trim(setting);
  if (setting.empty()) return Result<PublicKey>::fail_text("this build has no update public key");
  std::vector<uint8_t> raw;
  if (!base64_decode(setting, raw)) return Result<PublicKey>::fail_text("the update public key is not Base64");
  std::vector<uint8_t> key_bytes;
  // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. Any
  // other length is taken as the key file's text, in which the key line is Base64 once more.
  if (raw.size() == 42) {
    key_bytes = raw;  // the bare key line
  } else {
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    auto ls = lines(text);
    std::string_view key_line;
    // Takes the first line that is neither blank nor an untrusted comment. It points into `raw`,
    // so it has to be decoded into another vector.
    for (auto l : ls)
      if (!trim(l).empty() && trim(l).rfind("untrusted comment:", 0) != 0) {
        key_line = trim(l);
        break;
      }
    if (key_line.empty() || !base64_decode(key_line, key_bytes))
      return Result<PublicKey>::fail_text("the update public key is not a minisign public key");
  }
  // Both branches meet here. The length must be tested before the copies, the second of which ends
  // exactly at 10 + 32 = 42.
  if (key_bytes.size() != 42 || key_bytes[0] != 'E' || key_bytes[1] != 'd')
    return Result<PublicKey>::fail_text("the update public key is not a minisign Ed25519 key");
  PublicKey k;
  std::memcpy(k.key_id.data(), key_bytes.data() + 2, 8);
  std::memcpy(k.key.data(), key_bytes.data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view encoded) {
  if (!sodium_ready()) return Result<Signature>::fail_text("the signature library could not start");
  encoded = trim(encoded);
  if (encoded.empty()) return Result<Signature>::fail_text("the package has no signature");
  std::vector<uint8_t> raw;
  if (!base64_decode(encoded, raw)) return Result<Signature>::fail_text("the package signature is not Base64");
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto ls = lines(text);
  // The lines count by position: comment, signature, trusted comment, global signature. Further
  // lines are ignored.
  if (ls.size() < 4 || ls[0].rfind("untrusted comment:", 0) != 0 || ls[2].rfind(kTrustedPrefix, 0) != 0)
    return Result<Signature>::fail_text("the package signature is not a minisign signature");
  std::vector<uint8_t> sig_bytes, global;
  // The signature line holds 2 + 8 + 64 = 74 bytes: algorithm, key id, signature. The global
  // signature is 64 bytes with nothing before it.
  if (!base64_decode(ls[1], sig_bytes) || sig_bytes.size() != 74 || !base64_decode(ls[3], global) ||
      global.size() != 64)
    return Result<Signature>::fail_text("the package signature is not a minisign signature");
  Signature s;
  if (sig_bytes[0] == 'E' && sig_bytes[1] == 'd')
    s.prehashed = false;
  else if (sig_bytes[0] == 'E' && sig_bytes[1] == 'D')
    s.prehashed = true;
  else
    return Result<Signature>::fail_text("the package signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), sig_bytes.data() + 2, 8);
  std::memcpy(s.signature.data(), sig_bytes.data() + 10, 64);
  // Kept untrimmed, since verify_file checks exactly these bytes; a dropped space would make the
  // global signature fail.
  s.trusted_comment = std::string(ls[2].substr(kTrustedPrefix.size()));
  std::memcpy(s.global_signature.data(), global.data(), 64);
  return s;
}

Status verify_file(const std::filesystem::path& file, const Signature& sig, const PublicKey& key,
                   uint64_t legacy_limit) {
  if (!sodium_ready()) return text_error("the signature library could not start");
  // A different key id gets an error naming both ids, before the file is read.
  if (sig.key_id != key.key_id)
    return text_error("the package was signed with another key (" + key_id_text(sig.key_id) + ", expected " +
                      key_id_text(key.key_id) + ")");
  std::string err;
  bool good = false;
  if (sig.prehashed) {
    crypto_generichash_state st;
    // The null key makes this a plain hash. The output length given here must match the one given
    // to final, because BLAKE2b makes it part of the hash.
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    err = read_pieces(file, [&](const uint8_t* p, size_t n) {
      crypto_generichash_update(&st, p, n);
      return true;
    });
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&st, digest.data(), digest.size());
    // After a read error the digest covers only part of the file, so it is not verified and the
    // error is reported below.
    if (err.empty())
      good = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    std::vector<uint8_t> whole;
    err = read_pieces(file, [&](const uint8_t* p, size_t n) {
      // Tested before the insert, so `whole` does not grow past the limit; a file of exactly
      // legacy_limit bytes still passes.
      if (whole.size() + n > legacy_limit) return false;
      whole.insert(whole.end(), p, p + n);
      return true;
    });
    if (err.empty())
      good = crypto_sign_verify_detached(sig.signature.data(), whole.data(), whole.size(), key.key.data()) == 0;
  }
  if (!err.empty()) return text_error("the package could not be read: " + err);
  if (!good) return text_error("the package signature does not verify");
  // The trusted comment is signed together with the signature itself.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  // The signed bytes are the 64 of the signature, then the comment without its prefix: a comment
  // of 10 bytes gives 74.
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return text_error("the signature's trusted comment does not verify");
  return ok_status();
}

}  // namespace velmor::updater
