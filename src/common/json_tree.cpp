/*
 * Turns JSON text, or a value already parsed, into a JsonNode tree. For text, the SAX parser
 * drives TreeBuilder, which keeps one unfinished node per open container and hangs each finished
 * value on its parent, so repeated keys survive as separate members. A handler that returns false
 * stops the parse, and the reason it left in error_ becomes the failure text. A parsed value is
 * instead copied level by level once its depth has been checked.
 */
#include "common/json_tree.h"

#include <cmath>

#include "common/json_limits.h"
#include "common/text.h"

namespace velmor {

namespace {

// Builds a JsonNode tree from the parser's events, keeping repeated keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return leaf(nullptr); }
  bool boolean(bool v) override { return leaf(v); }
  bool number_integer(number_integer_t v) override { return leaf(v); }
  bool number_unsigned(number_unsigned_t v) override { return leaf(v); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) {
      error_ = "number out of range";
      return false;
    }
    return leaf(v);
  }
  bool string(string_t& v) override { return leaf(std::move(v)); }
  bool binary(binary_t&) override {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) override {
    // Waits in the slot of the innermost open object until the value is finished and attach stores
    // it; a nested object writes to a slot of its own.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  JsonNode root;
  // Set only when the outermost value is attached, so root is complete once this is true.
  bool done = false;
  std::string error_;

 private:
  bool open(JsonNode::Kind k) {
    // The tree is walked and destroyed recursively: no deeper than the limit.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = std::string(kJsonTooDeepText);
      return false;
    }
    JsonNode n;
    n.kind = k;
    stack_.push_back(std::move(n));
    keys_.emplace_back();
    return true;
  }
  // Both stacks shrink before attach runs, so that the parent is on top again with the right key.
  // In {"a":[1]} the closing bracket pops the array and its empty slot, which leaves "a" as the
  // key to attach under.
  bool close() {
    JsonNode n = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return attach(std::move(n));
  }
  bool leaf(nlohmann::json v) {
    JsonNode n;
    n.scalar = std::move(v);
    return attach(std::move(n));
  }
  bool attach(JsonNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      done = true;
      return true;
    }
    JsonNode& parent = stack_.back();
    if (parent.kind == JsonNode::Kind::Object)
      parent.members.emplace_back(keys_.back(), std::move(n));
    else
      parent.items.push_back(std::move(n));
    return true;
  }
  std::vector<JsonNode> stack_;
  // As long as stack_ at every step: one slot per open container, left empty for an array.
  std::vector<std::string> keys_;
};

JsonNode tree_from(const nlohmann::json& v) {
  JsonNode n;
  if (v.is_object()) {
    n.kind = JsonNode::Kind::Object;
    for (auto it = v.begin(); it != v.end(); ++it) n.members.emplace_back(it.key(), tree_from(it.value()));
  } else if (v.is_array()) {
    n.kind = JsonNode::Kind::Array;
    for (const auto& e : v) n.items.push_back(tree_from(e));
  } else {
    n.scalar = v;
  }
  return n;
}

}  // namespace

// Does not stop at the first match, since the later of two equal keys must win. The pointer refers
// into members and does not outlive a change to that vector. Scalars and arrays give null because
// their members are empty.
const JsonNode* JsonNode::find(std::string_view key) const {
  const JsonNode* hit = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) hit = &v;
  return hit;
}

Result<JsonNode> parse_json_tree(std::string_view text) {
  // The parser would skip a byte-order mark silently; it is not white space here.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Result<JsonNode>::fail_text("expected value at line 1 column 1");
  if (!text::valid_utf8(text)) return Result<JsonNode>::fail_text("invalid unicode code point");
  TreeBuilder b;
  bool ok = false;
  try {
    // The last two arguments make anything but white space after the value an error, and comments
    // too.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Result<JsonNode>::fail_text(e.what());
  }
  if (!ok || !b.done) return Result<JsonNode>::fail_text(b.error_.empty() ? "invalid JSON" : b.error_);
  return std::move(b.root);
}

Result<JsonNode> json_tree_from(const nlohmann::json& v) {
  // Checked first without recursion, so the conversion below stays shallow.
  if (json_nesting_exceeds(v)) return Result<JsonNode>::fail_text(std::string(kJsonTooDeepText));
  return tree_from(v);
}

}  // namespace velmor
