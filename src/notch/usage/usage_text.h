// Small helpers the usage code shares: ASCII case, text replacement, JSON
// integers, whole seconds, and a whole-file read that says why it failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace velmor::usage {

using text::ascii_lower;  // ASCII letters lowered, every other byte kept
using text::replace_all;  // every occurrence, left to right, never rescanning replaced text

// A JSON integer of at least 0, or nothing (fractions, negatives, other kinds).
std::optional<uint64_t> json_non_negative(const nlohmann::json& v);

// Milliseconds rounded to the nearest whole second. A reset time worked out
// from the local clock is kept at this grain so that answers a few hundred
// milliseconds apart name the same instant.
constexpr uint64_t round_to_second(uint64_t ms) {
  return ms > UINT64_MAX - 500 ? ms / 1000 * 1000 : (ms + 500) / 1000 * 1000;
}

// The whole regular file into `out`: 0, or the errno of the failure (EFBIG
// beyond `limit` bytes, EINVAL for something that is not a regular file).
int read_whole_file(const std::filesystem::path& path, std::string& out, size_t limit);

}  // namespace velmor::usage
