#include "common/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimits, NestingBeyondTheLimitIsFound) {
  for (size_t depth : {size_t{0}, size_t{1}, kMaxJsonDepth, kMaxJsonDepth + 1, size_t{50'000}}) {
    const std::string text = depth == 0 ? "7" : nested(depth);
    const bool too_deep = depth > kMaxJsonDepth;
    EXPECT_EQ(json_nesting_exceeds(nlohmann::json::parse(text)), too_deep) << depth;
  }
  // Objects count like arrays; siblings do not add up.
  EXPECT_TRUE(json_nesting_exceeds(nlohmann::json::parse(R"({"a":{"b":[1]}})"), 2));
  EXPECT_FALSE(json_nesting_exceeds(nlohmann::json::parse(R"([[1],[2],{"c":3}])"), 2));
  // Brackets inside strings are text.
  EXPECT_FALSE(json_nesting_exceeds(nlohmann::json::parse(R"(["[[[[", "{{{"])"), 1));
}

}  // namespace
}  // namespace velmor
