/*
 * Checks small shared helpers that work on text: comparing secrets, drawing random tokens and
 * codes, and reading and writing JSON. The JSON part has two halves that meet in the last test,
 * where the writer's output goes back through the strict tree parser, which keeps repeated keys.
 * Where the writer should agree with the JSON library the expected text is taken from the library,
 * and elsewhere it is spelled out. The tests share no state, only the two alphabets and the helper
 * that checks against them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_limits.h"
#include "common/json_tree.h"
#include "common/json_writer.h"
#include "common/random_token.h"
#include "common/secret_compare.h"
#include "common/text.h"

namespace velmor {
namespace {

using ojson = nlohmann::ordered_json;

TEST(SecretCompare, EqualOnlyForTheSameBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The s suffix keeps the NUL bytes. As plain literals the strings would end at the first NUL,
  // and the third pair would compare two empty strings.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"\0\xFF"s, "\0\xFF"s, true},
      {"", "a", false},
      {"a", "", false},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secret!", false},    // one is a prefix of the other
      {"secret\0"s, "secret", false},  // a trailing NUL is not padding
      {"\xFF\x80", "\xFF\x80", true},
      {"\xFF", "\x7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    // The result must not depend on which side is the longer one.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << "reversed";
  }
}

// Every character of `token` is in `alphabet`.
bool only_from(std::string_view token, std::string_view alphabet) {
  return token.find_first_not_of(alphabet) == std::string_view::npos;
}

// Hex digits are lower case only, and the Base64 form ends in - and _ in place of + and /, so a
// token can stand in a URL as it is.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(RandomToken, EachFormHasItsLengthAndAlphabet) {
  // The forms handed out today: the page channel's 32-byte hex token, the
  // bridge secret and phone keys (32 bytes), device and desktop ids (12 bytes).
  struct Case {
    size_t bytes;
    size_t hex_length, base64_length;
  };
  // Hex takes two digits a byte. Base64 carries six bits a character and no padding here, so 32
  // bytes are 256 bits and need 43 characters, and one byte needs 2. Zero bytes give an empty
  // token, not a failure.
  const Case cases[] = {{32, 64, 43}, {12, 24, 16}, {1, 2, 2}, {2, 4, 3}, {3, 6, 4}, {0, 0, 0}};
  for (const auto& c : cases) {
    auto hex = random_hex_token(c.bytes);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), c.hex_length) << c.bytes;
    EXPECT_TRUE(only_from(*hex, kHexDigits)) << *hex;
    auto b64 = random_base64url_token(c.bytes);
    ASSERT_TRUE(b64);
    EXPECT_EQ(b64->size(), c.base64_length) << c.bytes;
    EXPECT_TRUE(only_from(*b64, kBase64Url)) << *b64;
  }
}

TEST(RandomToken, TokensDifferAndUseTheWholeAlphabet) {
  std::set<std::string> hex, b64;
  std::set<char> hex_chars, b64_chars;
  // With so many draws the chance that one symbol is missing is negligible, so the test is steady
  // although its input is random.
  for (int i = 0; i < 200; ++i) {
    auto h = random_hex_token(32).value();
    auto b = random_base64url_token(32).value();
    hex.insert(h);
    b64.insert(b);
    hex_chars.insert(h.begin(), h.end());
    b64_chars.insert(b.begin(), b.end());
  }
  EXPECT_EQ(hex.size(), 200u);
  EXPECT_EQ(b64.size(), 200u);
  // 12 800 hex digits and 8 600 Base64 characters: every symbol turns up.
  EXPECT_EQ(hex_chars.size(), kHexDigits.size());
  EXPECT_EQ(b64_chars.size(), kBase64Url.size());
}

TEST(RandomToken, CodesDrawFromTheirAlphabetOnly) {
  // 31 symbols, without I, L, O, 0 and 1, which are easily mistaken for one another. 300 codes of
  // 8 give 2400 draws, about 77 for each symbol.
  constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 300; ++i) {
    auto code = random_code(kAlphabet, 8).value();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_TRUE(only_from(code, kAlphabet)) << code;
    seen.insert(code.begin(), code.end());
    codes.insert(code);
  }
  EXPECT_EQ(seen.size(), kAlphabet.size());
  // Codes are short and nothing promises that they are unique, so a few repeats are tolerated.
  EXPECT_GT(codes.size(), 290u);
  // With a single symbol there is nothing to choose, yet the length must still be met.
  EXPECT_EQ(random_code("x", 5).value(), "xxxxx");
  EXPECT_EQ(random_code(kAlphabet, 0).value(), "");
}

TEST(JsonTree, KeepsRepeatedKeysInDocumentOrder) {
  auto tree = parse_json_tree(R"({"a":1,"b":{"x":true},"a":"two","c":[null,2.5,-3]})");
  ASSERT_TRUE(tree.ok()) << error_text(tree.error());
  ASSERT_TRUE(tree->is_object());
  // Four members although there are only three different keys: the repeated one is kept at both of
  // its places.
  ASSERT_EQ(tree->members.size(), 4u);
  EXPECT_EQ(tree->members[0].first, "a");
  EXPECT_EQ(tree->members[0].second.scalar, 1);
  EXPECT_EQ(tree->members[2].first, "a");
  EXPECT_EQ(tree->members[2].second.scalar, "two");
  // find: the later of a repeated key.
  ASSERT_NE(tree->find("a"), nullptr);
  EXPECT_TRUE(tree->find("a")->is_string());
  EXPECT_EQ(tree->find("missing"), nullptr);
  const JsonNode* c = tree->find("c");
  // The pointer is tested first, since find gives null for a key that is not there.
  ASSERT_TRUE(c && c->is_array());
  ASSERT_EQ(c->items.size(), 3u);
  EXPECT_TRUE(c->items[0].is_null());
  EXPECT_TRUE(c->items[1].scalar.is_number_float());
  EXPECT_TRUE(c->items[2].scalar.is_number_integer());
  EXPECT_TRUE(tree->find("b")->find("x")->is_bool());
}

TEST(JsonTree, RefusesWhatIsNotOneCleanDocument) {
  struct Case {
    std::string text;
    std::string error;  // a fragment of the reason given
  };
  // A byte order mark, a comment, a trailing comma and a second document are all refused, as are
  // ill-formed UTF-8 and a number too large for a double. The last text never closes its brackets,
  // so it shows that depth is reported as soon as it is exceeded, before the missing end is
  // noticed.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":\"\xFF\"}", "invalid unicode code point"},
      {"{\"a\":\"\xED\xA0\x80\"}", "invalid unicode code point"},  // an encoded surrogate
      {"", "parse error"},
      {"{} {}", "parse error"},
      {"[1,]", "parse error"},
      {"// note\n{}", "parse error"},
      {"[1e400]", "number overflow"},
      {std::string(kMaxJsonDepth + 1, '['), std::string(kJsonTooDeepText)},
  };
  for (const auto& c : cases) {
    auto tree = parse_json_tree(c.text);
    ASSERT_FALSE(tree.ok()) << c.text;
    EXPECT_NE(error_text(tree.error()).find(c.error), std::string::npos) << error_text(tree.error());
  }
  EXPECT_TRUE(parse_json_tree(" \t\r\n{\"a\":[]}\n").ok());
  // Exactly the permitted depth passes; the case above was one level deeper.
  EXPECT_TRUE(parse_json_tree(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).ok());
}

TEST(JsonTree, FromAParsedValueKeepsItsMembers) {
  auto tree = json_tree_from(nlohmann::json::parse(R"({"k":[1,{"z":"w"}]})"));
  ASSERT_TRUE(tree.ok());
  const JsonNode* k = tree->find("k");
  ASSERT_TRUE(k && k->is_array() && k->items.size() == 2);
  EXPECT_EQ(k->items[1].find("z")->scalar, "w");
}

TEST(JsonWriter, PrettyAndCompactForms) {
  // The ordered type keeps b in front of a. The last number is the largest unsigned 64-bit value,
  // which would lose digits if it went through a double.
  ojson v = ojson::parse(R"({"b":[1,-2,{"x":null}],"a":{},"e":[],"t":true,"f":0.5,"u":18446744073709551615})");
  EXPECT_EQ(write_json(v), R"({"b":[1,-2,{"x":null}],"a":{},"e":[],"t":true,"f":0.5,"u":18446744073709551615})");
  // Empty objects and arrays stay on one line even when indented.
  EXPECT_EQ(write_json(v, 2),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"e\": [],\n"
            "  \"t\": true,\n"
            "  \"f\": 0.5,\n"
            "  \"u\": 18446744073709551615\n"
            "}");
  // JSON has no way to write NaN, so it becomes null.
  EXPECT_EQ(write_json(ojson(std::nan("")), -1), "null");
  // A whole double keeps its .0 and so reads back as a float, negative zero keeps its sign, and
  // exponents carry neither a plus nor a leading zero. The library writes 1e+21 and 1e-07, so the
  // text is spelled out here.
  EXPECT_EQ(write_json(ojson::array({2.0, 1e21, 1e-7, -0.0})), "[2.0,1e21,1e-7,-0.0]");
}

TEST(JsonWriter, TextEscapesAndTheTwoFormsOfBadUtf8) {
  // Valid text is written the same in both forms, and as the JSON library
  // writes it without forcing ASCII.
  const std::string valid[] = {
      "plain",          "quote \" and \\ backslash", "\b\f\n\r\t", std::string("\x00\x01\x1F\x7F", 4), "/slash/",
      "acentuação ✓ 😀",
  };
  for (const auto& s : valid) {
    const std::string library = ojson(s).dump(-1, ' ', false);
    EXPECT_EQ(write_json(ojson(s), -1, JsonBadUtf8::Keep), library) << s;
    EXPECT_EQ(write_json(ojson(s), -1, JsonBadUtf8::Replace), library) << s;
  }
  EXPECT_EQ(write_json(ojson(std::string("\x01\x1F", 2))), "\"\\u0001\\u001f\"");

  // The first literal is split because the b would otherwise be read as another digit of the hex
  // escape. The others are two sequences cut short, an encoded surrogate, and a lead byte beyond
  // U+10FFFF followed by a valid letter.
  const std::string bad[] = {
      "a\xFF"
      "b",
      "\xC3", "x\xE2\x82", "\xED\xA0\x80", "\xF5\x80\x80\x80z"};
  for (const auto& s : bad) {
    // Keep: the bytes as they are, between the quotes.
    EXPECT_EQ(write_json(ojson(s), -1, JsonBadUtf8::Keep), "\"" + s + "\"");
    // Replace: U+FFFD for each ill-formed sequence, as the library does.
    const std::string replaced = write_json(ojson(s), -1, JsonBadUtf8::Replace);
    EXPECT_EQ(replaced, ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace));
    // Two independent references, the library and lossy_utf8, must agree on how many replacement
    // characters one bad sequence gives.
    EXPECT_EQ(replaced, "\"" + text::lossy_utf8(s) + "\"");
  }
  // Keys follow the same rule as values.
  ojson keyed = ojson::object();
  keyed["k\xFF"] = 1;
  EXPECT_EQ(write_json(keyed, -1, JsonBadUtf8::Keep), "{\"k\xFF\":1}");
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(write_json(keyed, -1, JsonBadUtf8::Replace), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonWriter, WrittenTextReadsBackAsTheSameTree) {
  ojson v = ojson::parse(R"({"n":[0.1,3,-7,2.5e-300],"s":"\u0000\"x\"","o":{"p":{"q":[[]]}}})");
  for (int indent : {-1, 2}) {
    auto tree = parse_json_tree(write_json(v, indent));
    ASSERT_TRUE(tree.ok()) << indent;
    // The doubles are compared exactly, so the writer has to give enough digits to restore the
    // same value.
    EXPECT_EQ(tree->find("n")->items[0].scalar.get<double>(), 0.1);
    EXPECT_EQ(tree->find("n")->items[3].scalar.get<double>(), 2.5e-300);
    EXPECT_EQ(tree->find("s")->scalar.get<std::string>(), std::string("\0\"x\"", 4));
    EXPECT_TRUE(tree->find("o")->find("p")->find("q")->items[0].is_array());
  }
}

}  // namespace
}  // namespace velmor
