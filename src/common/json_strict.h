// JSON text read strictly: one value with only white space around it, and no
// object that names a key twice.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor {

std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// An integer value (not a fraction) within 0..max.
std::optional<uint64_t> json_uint(const nlohmann::json& v, uint64_t max = UINT64_MAX);

}  // namespace velmor
