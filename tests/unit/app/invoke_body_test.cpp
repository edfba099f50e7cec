// The invoke body as the dispatcher takes it: bytes, no arguments, or JSON text
// of bounded depth; anything else is a clear error, never taken for bytes.
#include <gtest/gtest.h>

#include "app/dispatcher.h"

using namespace velmor;
using nlohmann::json;

namespace {

// Balanced arrays, one inside the other: nested(2) is "[[]]", so the argument is the exact number
// of levels.
std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(InvokeBody, ReadsJsonBytesAndNothing) {
  auto bytes = app::parse_invoke_body("\xff\x00 not json", true);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->raw);
  auto empty = app::parse_invoke_body("", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->payload, json::object());
  EXPECT_FALSE(empty->raw);
  auto args = app::parse_invoke_body(R"({"path": "/tmp/\u00e9"})", false);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->payload, (json{{"path", "/tmp/\xC3\xA9"}}));
  // The deepest nesting taken, and one level more.
  EXPECT_TRUE(app::parse_invoke_body(nested(app::kMaxInvokeDepth), false).ok());
  // The object counts as a level too, so one object around kMaxInvokeDepth - 1 arrays lands
  // exactly on the limit.
  EXPECT_TRUE(app::parse_invoke_body("{\"a\":" + nested(app::kMaxInvokeDepth - 1) + "}", false).ok());
}

TEST(InvokeBody, RefusalsSayWhatIsWrong) {
  // Byte positions count from 1. Ten characters precede the \xff, hence byte 11; the cut-off text
  // has nine bytes, so its error sits at 10, one past the end. The oversized body is all spaces
  // and must be refused for its size, not as bad JSON.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {nested(app::kMaxInvokeDepth + 1), "invalid arguments: the JSON is nested deeper than 513 levels"},
      {nested(200000), "invalid arguments: the JSON is nested deeper than 513 levels"},
      {R"({"path": "\ud800"})", "invalid arguments: a text holds a lone UTF-16 surrogate, which is not valid Unicode"},
      {R"({"path": "\udc00x"})", "invalid arguments: a text holds a lone UTF-16 surrogate, which is not valid Unicode"},
      {"{\"path\": \"\xff\"}", "invalid arguments: the request body is not valid JSON (at byte 11)"},
      {"{\"path\": ", "invalid arguments: the request body is not valid JSON (at byte 10)"},
      {std::string(app::kMaxInvokeBody + 1, ' '), "the request body is larger than 84934656 bytes"},
  };
  for (const auto& c : cases) {
    auto r = app::parse_invoke_body(c.body, false);
    // The message takes 40 bytes at most, because one body is over 80 MiB.
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(error_text(r.error()), c.error) << c.body.substr(0, 40);
  }
}

}  // namespace
