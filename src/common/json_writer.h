// Writes JSON text the way the program's files and answers expect it: members in
// the order given, two-space pretty form or compact form, numbers in their
// shortest round-trip form ("0.5", "2.0", "1e21"), non-ASCII written as is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmor {

// What becomes of a text that is not valid UTF-8. Each file keeps the form it
// has always been written in.
enum class JsonBadUtf8 {
  Keep,     // its bytes are written unchanged
  Replace,  // each ill-formed sequence becomes U+FFFD, as the JSON library writes it
};

// indent < 0: compact, no white space at all; otherwise that many spaces per level.
// No line break after the closing bracket. A number that is not finite is "null".
std::string write_json(const nlohmann::ordered_json& v, int indent = -1, JsonBadUtf8 bad_utf8 = JsonBadUtf8::Keep);

// The shortest decimal form of a double that reads back as the same value,
// always marking it as a floating-point number ("2.0"); "null" when not finite.
std::string format_f64(double d);

}  // namespace velmor
