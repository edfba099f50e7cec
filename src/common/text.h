// Text helpers shared by every subsystem: UTF-8 checking and lossy decoding,
// percent-decoding, white-space trimming, ASCII case, splitting and replacing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Returned by decode_utf8_at for an ill-formed sequence.
inline constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

// Decodes the scalar value starting at `pos` and advances `pos` past it. On an
// ill-formed sequence returns kInvalidScalar and advances past its maximal
// subpart: the longest prefix that could still begin a well-formed sequence
// (at least one byte). `pos` must be below `bytes.size()`.
char32_t decode_utf8_at(std::string_view bytes, size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates
// (ED A0..BF xx), nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text; each maximal subpart of an ill-formed sequence
// becomes one U+FFFD. So a sequence cut short ("E2 82") gives one U+FFFD, while
// an encoded surrogate ("ED A0 80") or an overlong form ("C0 AF") gives one per
// byte, as no prefix of them can start a well-formed sequence.
std::string lossy_utf8(std::string_view bytes);

// "%" followed by two hexadecimal digits (either case) becomes that byte; every
// other byte, "+" and a "%" without two digits after it included, is copied.
std::string percent_decode(std::string_view text);

// True for the Unicode White_Space property.
bool is_white_space(char32_t scalar);

// The text without Unicode White_Space at either end. Trimming stops at an
// ill-formed sequence, which is kept.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// The pieces between `separator`s: "a..b" gives "a", "", "b"; "" gives one
// empty piece. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

// The same pieces with the empty ones left out: "/a//b/" split at '/' gives
// "a", "b".
std::vector<std::string_view> split_nonempty(std::string_view text, char separator);

// Replaces every `from` in `text` with `to`, left to right; replaced text is not
// scanned again. An empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace velmor::text
