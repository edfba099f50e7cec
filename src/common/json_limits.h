// Nesting limits for JSON from outside (the page, a phone, a file): a document
// nested deeper than any real one is refused before recursive code walks it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor {

// Arrays and objects nested deeper than this are refused.
inline constexpr size_t kMaxJsonDepth = 512;

// The reason given for a document nested too deep.
inline constexpr std::string_view kJsonTooDeepText = "recursion limit exceeded";

// True when arrays and objects in `value` nest deeper than `limit` (a scalar has
// depth 0, "[]" depth 1). Walks without recursion and stops at the first excess.
bool json_nesting_exceeds(const nlohmann::json& value, size_t limit = kMaxJsonDepth);

}  // namespace velmor
