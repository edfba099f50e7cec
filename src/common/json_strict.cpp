/*
 * Parses JSON while refusing repeated object keys, which the library's parser would otherwise
 * accept, and reads bounded unsigned integers from the result.
 */
#include "common/json_strict.h"

#include <set>
#include <string>
#include <vector>

namespace velmor {

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  // One set for each object still open, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      keys.emplace_back();
    } else if (ev == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == E::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up as a discarded value.
  if (v.is_discarded() || repeated) return std::nullopt;
  return v;
}

std::optional<uint64_t> json_uint(const nlohmann::json& v, uint64_t max) {
  // Tested first because is_number_integer is also true for unsigned values, and those above the
  // int64_t range would not survive the signed read. A number such as 1.0 is a float and gives
  // none.
  if (v.is_number_unsigned()) {
    auto x = v.get<uint64_t>();
    if (x <= max) return x;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto x = v.get<int64_t>();
    if (x >= 0 && static_cast<uint64_t>(x) <= max) return static_cast<uint64_t>(x);
  }
  return std::nullopt;
}

}  // namespace velmor
