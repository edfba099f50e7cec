/*
 * Works on raw bytes, with decode_utf8_at as the one place that reads multi-byte UTF-8. The
 * validity check, the lossy conversion and the trimming step through their input with it, each
 * moving its own position by what the call consumed. append_utf8 goes the other way, and the
 * remaining helpers work byte by byte. Trimming and splitting return views into the caller's text,
 * so that text must outlive the result.
 */
#include "common/text.h"

namespace velmor::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_ascii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

char32_t decode_utf8_at(std::string_view bytes, size_t& pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  // The second byte's range narrows for E0 (no overlong), ED (no surrogates),
  // F0 (no overlong) and F4 (nothing above U+10FFFF).
  unsigned char second_low = 0x80, second_high = 0xBF;
  char32_t scalar = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // Lands here for a continuation byte with no lead, for C0 and C1, which could only start
    // overlong forms, and for F5 to FF. One byte is consumed so that callers' loops move on.
    ++pos;
    return kInvalidScalar;
  }
  size_t taken = 1;
  while (taken < length && pos + taken < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[pos + taken]);
    const unsigned char low = taken == 1 ? second_low : 0x80;
    const unsigned char high = taken == 1 ? second_high : 0xBF;
    // The offending byte is not consumed, so the next call decodes it afresh: 0xE2 followed by "A"
    // gives one invalid result and then a proper "A".
    if (b < low || b > high) break;
    // Each continuation byte adds six bits. For E2 82 AC the value goes 2, then 2 * 64 + 2 = 130,
    // then 130 * 64 + 44 = 8364, which is U+20AC.
    scalar = (scalar << 6) | (b & 0x3F);
    ++taken;
  }
  pos += taken;
  return taken == length ? scalar : kInvalidScalar;
}

// The size of the value picks one to four bytes; 0x20AC takes the third branch and gives E2 82 AC.
// The value is not checked, so callers must pass a real scalar value.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

bool valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (decode_utf8_at(bytes, pos) == kInvalidScalar) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (all_ascii(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single bad one, so the output can outgrow
  // the input; the reserve is a starting size, not a bound.
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    if (decode_utf8_at(bytes, pos) == kInvalidScalar)
      out += kReplacementCharacter;
    else
      out.append(bytes, start, pos - start);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes the whole escape, so decoded bytes are not
        // decoded again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    const char32_t c = decode_utf8_at(text, next);
    if (c == kInvalidScalar || !is_white_space(c)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    size_t next = start;
    const char32_t c = decode_utf8_at(text, next);
    // The decoded sequence must end exactly at end. In "x", space, 0x80 the step back reaches the
    // space, whose decoding stops one byte short, so the stray byte and the space before it are
    // kept.
    if (next != end || c == kInvalidScalar || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::string_view piece : split(text, separator))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so with an empty replacement the loop below would
  // never advance.
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace velmor::text
