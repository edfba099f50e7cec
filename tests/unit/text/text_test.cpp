/*
 * Checks the text helpers against small tables and single calls, from UTF-8 repair to
 * substitution. Where one helper can check another, the two are combined: repaired text must
 * validate, and an encoded scalar must decode to itself. Ill-formed input is written as hex
 * escapes, so the tested bytes do not depend on how the source is encoded.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::text {
namespace {

// Held as a std::string so that table rows can join it to literals with +.
const std::string R(kReplacementCharacter);

struct LossyCase {
  const char* what;
  std::string bytes;
  std::string text;
};

// A cut-off but so far valid start counts as one unit: E2 82 gives one replacement. ED A0 is no
// valid start, because only 80 to 9F may follow ED, so ED A0 80 gives three.
TEST(LossyUtf8, EachMaximalSubpartBecomesOneReplacement) {
  const LossyCase cases[] = {
      {"ascii", "plain/path.txt", "plain/path.txt"},
      {"valid multi-byte", "ção 日本 \xF0\x9F\x98\x80", "ção 日本 \xF0\x9F\x98\x80"},
      {"truncated three-byte sequence", "a\xE2\x82", "a" + R},
      {"truncated four-byte sequence then ascii", "\xF0\x9F\x98z", R + "z"},
      {"truncated at the very end", "x\xC3", "x" + R},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"encoded low surrogate between letters",
       "a\xED\xBF\xBF"
       "b",
       "a" + R + R + R + "b"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes never used", "\xFE\xFF", R + R},
      {"lone continuation", "\x80z", R + "z"},
      {"lead interrupted by a lead", "\xE2\xC3\xA7", R + "ç"},
      {"Latin-1 text", "caf\xE9", "caf" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.what;
    // Repair leaves well-formed text unchanged, so comparing the two columns also tells whether
    // the input was valid.
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.text) << c.what;
    EXPECT_TRUE(valid_utf8(lossy_utf8(c.bytes))) << c.what;
  }
}

TEST(Utf8, DecodeAndEncodeRoundTripEveryPlane) {
  // The values sit at the edges of the coded lengths, such as U+07FF (two bytes) and U+0800
  // (three), and on both sides of the surrogate gap, U+D7FF and U+E000.
  for (char32_t scalar :
       {U'\0', U'A', U'\u00E7', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string encoded;
    append_utf8(encoded, scalar);
    size_t pos = 0;
    EXPECT_EQ(decode_utf8_at(encoded, pos), scalar);
    EXPECT_EQ(pos, encoded.size());
    EXPECT_TRUE(valid_utf8(encoded));
  }
}

TEST(PercentDecode, OnlyPercentWithTwoHexDigitsDecodes) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("1+1%"), "1+1%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  // The length is given because a plain literal would end at the zero byte.
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(percent_decode("%C3%A7"), "ç");
  // The decoded bytes need not be UTF-8; that is the caller's choice.
  EXPECT_EQ(lossy_utf8(percent_decode("%FF")), R);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("\u2003 x y \u2029"), "x y");
  EXPECT_EQ(trim_white_space("\t\n\v\f\r \u00A0\u3000"), "");
  EXPECT_EQ(trim_white_space("notes "), "notes");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(" a\xE2\x82 "), "a\xE2\x82");        // ill-formed bytes are kept
  EXPECT_EQ(trim_white_space("\x85\xA0"), "\x85\xA0");            // bare bytes, not U+0085 or U+00A0
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Split, KeepsEmptyPiecesAtEveryPosition) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("1.2.3", '.'), (V{"1", "2", "3"}));
  EXPECT_EQ(split("a..b", '.'), (V{"a", "", "b"}));
  EXPECT_EQ(split(".x.", '.'), (V{"", "x", ""}));
  // One piece more than there are separators, so empty text still yields one empty piece.
  EXPECT_EQ(split("", '.'), (V{""}));
}

TEST(Split, NonemptyLeavesOutEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_nonempty("/a//b/", '/'), (V{"a", "b"}));
  EXPECT_EQ(split_nonempty("//", '/'), V{});
  EXPECT_EQ(split_nonempty(std::string_view("x\0\0y", 4), '\0'), (V{"x", "y"}));
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  // The four signs are the direct neighbours of A, Z, a and z in ASCII, which catches a range that
  // is one too wide.
  EXPECT_EQ(ascii_lower("HTTP://Ab-Z.@[`{"), "http://ab-z.@[`{");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": the non-ASCII bytes stay
}

TEST(ReplaceAll, EveryOccurrenceLeftToRightWithoutRescanning) {
  struct Case {
    std::string text, from, to, out;
  } cases[] = {
      {"{n} of {n}", "{n}", "3", "3 of 3"},
      {"aaa", "a", "aa", "aaaaaa"},        // the inserted text is not scanned again
      {"aaaa", "aa", "a", "aa"},           // a match never begins inside inserted text
      {"{x}", "{x}", "{x}{x}", "{x}{x}"},  // a value holding the placeholder stays as it is
      {"abc", "", "-", "abc"},             // an empty pattern changes nothing
      {"abc", "z", "-", "abc"},
      {"", "a", "b", ""},
  };
  // Copied by value because replace_all edits its first argument in place.
  for (auto c : cases) {
    replace_all(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.out) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace velmor::text
