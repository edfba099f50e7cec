// A parsed JSON value that keeps every member of an object in document order,
// repeated keys included, so lenient record readers can tell a member given twice
// (an error) from a map key given twice (the later one wins). Which of the two
// a repeated key is stays with each reader.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor {

struct JsonNode {
  enum class Kind { Scalar, Array, Object };
  Kind kind = Kind::Scalar;
  nlohmann::json scalar;  // null, boolean, number or string when kind == Scalar
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_null() const { return kind == Kind::Scalar && scalar.is_null(); }
  bool is_string() const { return kind == Kind::Scalar && scalar.is_string(); }
  bool is_bool() const { return kind == Kind::Scalar && scalar.is_boolean(); }
  bool is_number() const { return kind == Kind::Scalar && scalar.is_number(); }
  // The last member with this key, or null.
  const JsonNode* find(std::string_view key) const;
};

// Strict: one JSON value with only space, tab, LF or CR around it; no byte-order
// mark, comments or trailing commas; valid UTF-8; numbers must be finite; arrays
// and objects nested at most kMaxJsonDepth deep ("recursion limit exceeded").
// A failure carries the parser's text ("expected value at line 1 column 1",
// "invalid unicode code point", ...).
Result<JsonNode> parse_json_tree(std::string_view text);

// From an already parsed value (its objects hold each key once); fails like
// parse_json_tree for a value nested deeper than kMaxJsonDepth.
Result<JsonNode> json_tree_from(const nlohmann::json& v);

}  // namespace velmor
