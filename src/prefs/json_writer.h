// Writes JSON text the way the program's files and answers expect it: members in
// the order given, two-space pretty form or compact form, numbers in their
// shortest round-trip form ("0.5", "2.0", "1e21"), non-ASCII written as is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmor::prefs {

// indent < 0: compact, no white space at all; otherwise that many spaces per level.
// No line break after the closing bracket.
std::string write_json(const nlohmann::ordered_json& v, int indent = -1);

// The shortest decimal form of a finite double that reads back as the same
// value, always marking it as a floating-point number.
std::string format_f64(double d);

}  // namespace velmor::prefs
