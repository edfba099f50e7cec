/*
 * Measures JSON nesting with a list of pending nodes on the heap, so deep input cannot exhaust the
 * call stack.
 */
#include "common/json_limits.h"

#include <utility>
#include <vector>

namespace velmor {

bool json_nesting_exceeds(const nlohmann::json& value, size_t limit) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // For "[[1]]" with limit 1, the inner array has depth 2 and ends the walk.
    if (depth > limit) return true;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace velmor
