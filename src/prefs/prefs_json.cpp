/*
 * Words a type mismatch, such as "invalid type: map, expected a string"; arrays and objects are
 * named by kind alone, and scalars are left to the dispatcher's description.
 */
#include "prefs/prefs_json.h"

#include "app/dispatcher.h"

namespace velmor::prefs {

std::string describe_node(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
    case JsonNode::Kind::Scalar:
      break;
  }
  return app::describe_unexpected(n.scalar);
}

std::string invalid_type(const JsonNode& n, std::string_view expected) {
  return "invalid type: " + describe_node(n) + ", expected " + std::string(expected);
}

}  // namespace velmor::prefs
