/*
 * Renders an ordered_json value as text by recursive descent. write_json starts a Writer at level
 * 0, and its value method appends to one shared string, calling itself one level deeper for every
 * element of an array or object. String values and object keys take the same escaping route, while
 * floats are laid out by format_f64 from the digits std::to_chars finds.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

namespace velmor {

namespace {

using ojson = nlohmann::ordered_json;

void write_string(std::string& out, const std::string& s, JsonBadUtf8 bad_utf8) {
  // The library's dump throws on, replaces or drops ill-formed UTF-8, so keeping the bytes takes
  // the loop below.
  if (bad_utf8 == JsonBadUtf8::Replace) {
    out += ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace);
    return;
  }
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Unsigned, so bytes from 0x80 up are copied as they are; as negative chars they would pass the
  // control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

struct Writer {
  std::string& out;
  int indent;
  JsonBadUtf8 bad_utf8;

  // Call only with indent >= 0: a negative product would turn into a huge size_t. An indent of 0
  // gives line breaks without spaces.
  void newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  }

  void value(const ojson& v, int level) {
    using T = ojson::value_t;
    switch (v.type()) {
      case T::null:
        out += "null";
        break;
      case T::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case T::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case T::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case T::number_float:
        out += format_f64(v.get<double>());
        break;
      case T::string:
        write_string(out, v.get_ref<const std::string&>(), bad_utf8);
        break;
      case T::array: {
        // Empty containers stay on one line in the pretty form too.
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          if (indent >= 0) newline(level + 1);
          value(e, level + 1);
        }
        if (indent >= 0) newline(level);
        out += ']';
        break;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          if (indent >= 0) newline(level + 1);
          write_string(out, it.key(), bad_utf8);
          out += indent >= 0 ? ": " : ":";
          value(it.value(), level + 1);
        }
        if (indent >= 0) newline(level);
        out += '}';
        break;
      }
      // Binary and discarded values end up here.
      default:
        out += "null";
        break;
    }
  }
};

}  // namespace

// Takes the shortest round-trip digits in scientific form, then places the decimal point itself.
// 1234.5 arrives as "1.2345e+03": digits "12345", exp10 3, kk 4, so the point goes after the
// fourth digit.
std::string format_f64(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp10 = std::stoi(sci.substr(e + 1));
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit run
  if (length <= kk && kk <= 16) {
    // Whole numbers: 100 has digits "1" and kk 3, so two zeros are added, giving "100.0". 1e16 has
    // kk 17 and keeps its exponent.
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 1e-5 has kk -4 and becomes "0.00001"; 1e-6 has kk -5 and is written "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // 1.5e21 has digits "15" and kk 22; to_string writes the exponent without a plus sign or
    // leading zeros.
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string write_json(const nlohmann::ordered_json& v, int indent, JsonBadUtf8 bad_utf8) {
  std::string out;
  Writer{out, indent, bad_utf8}.value(v, 0);
  return out;
}

}  // namespace velmor
