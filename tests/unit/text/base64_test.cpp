#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor {
namespace {

TEST(Base64, EncodesWithPaddingForEveryRemainder) {
  // RFC 4648's test vectors, then bytes above 0x7F (signedness of char).
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {"\x89PNG", "iVBORw=="},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64::encode(bytes), encoded) << bytes;
}

}  // namespace
}  // namespace velmor
