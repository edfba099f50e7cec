// Looking up one header in a raw request head: how often it comes, whether it
// is folded, and its first value as sent.
#include <gtest/gtest.h>

#include <string>

#include "common/header_block.h"

namespace velmor {
namespace {

TEST(HeaderBlock, CountsFoldsAndFirstValues) {
  struct Case {
    std::string head;
    size_t count;
    bool folded;
    std::string value;
  };
  const std::string line = "GET / HTTP/1.1\r\n";
  const Case cases[] = {
      {line + "Host: a:1\r\n\r\n", 1, false, "a:1"},
      {line + "host:a:1\r\nOrigin: o\r\n\r\n", 1, false, "a:1"},
      {line + "HOST: \t a:1 \r\n\r\n", 1, false, "a:1 "},  // leading blanks go, trailing ones stay
      {line + "Host: a\r\nHost: b\r\n\r\n", 2, false, "a"},
      {line + "Host: a\r\n b\r\n\r\n", 1, true, "a"},
      {line + "Host: a\r\n\tb\r\n\r\n", 1, true, "a"},
      {line + "X-Other: a\r\n Host: b\r\n\r\n", 0, false, ""},  // a continuation of another header
      {line + "X-Other: a\r\n b\r\nHost: c\r\n\r\n", 1, false, "c"},
      {line + "Hostname: a\r\nX-Host: b\r\n\r\n", 0, false, ""},
      {line + "\r\nHost: after the head\r\n\r\n", 0, false, ""},
      {line + "Host: a", 1, false, "a"},  // the end may be missing
      {"", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto field = find_header(c.head, "Host");
    EXPECT_EQ(field.count, c.count) << c.head;
    EXPECT_EQ(field.folded, c.folded) << c.head;
    EXPECT_EQ(std::string(field.value), c.value) << c.head;
    EXPECT_EQ(field.single(), c.count == 1 && !c.folded) << c.head;
  }
}

}  // namespace
}  // namespace velmor
