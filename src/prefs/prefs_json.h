// The preferences reader's view of a JSON tree: the common tree (repeated keys
// kept), and the reader's words for what it found where a type was expected.
#pragma once

#include <string>
#include <string_view>

#include "common/json_tree.h"

namespace velmor::prefs {

using velmor::json_tree_from;
using velmor::JsonNode;
using velmor::parse_json_tree;

// The JSON reader's words for what it found: "string \"x\"", "integer `5`",
// "sequence", "map", "null", ...
std::string describe_node(const JsonNode& n);
std::string invalid_type(const JsonNode& n, std::string_view expected);

}  // namespace velmor::prefs
