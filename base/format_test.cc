/*
 * Checks quoting and the character classes behind it. The quoting table pairs raw bytes with the
 * exact expected text, and the class test samples code points from both sides of the printable
 * boundary.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode_print.h"

namespace base {
namespace {

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  struct Case {
    // A std::string and not a pointer, so that the row holding a NUL byte keeps its length of one.
    std::string text;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"it's", R"("it's")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},                   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // beyond U+10FFFF
      {"\xe2\x98", R"("\xe2\x98")"},                   // cut short
      {"\xe2\x98" "a", R"("\xe2\x98a")"},
      {"\u263a", "\"\u263a\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0000", R"("\U000e0000")"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

TEST(IsPrintRuneTest, FollowsCharacterClasses) {
  for (char32_t r : {U' ', U'a', U'~', U'\u00e9', U'\u20ac', U'\u0301', U'\U0001F600'}) {
    EXPECT_TRUE(IsPrintRune(r)) << static_cast<uint32_t>(r);
  }
  // 0xd800 and 0x110000 are given as numbers because a character literal cannot name a surrogate
  // or a value above U+10FFFF.
  for (char32_t r : {U'\0', U'\t', U'\x7f', U'\u00a0', U'\u2028', U'\u00ad', char32_t{0xd800},
                     U'\U000f0000', char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrintRune(r)) << static_cast<uint32_t>(r);
  }
}

TEST(BoolTextTest, SpellsTruthValues) {
  EXPECT_STREQ(BoolText(true), "true");
  EXPECT_STREQ(BoolText(false), "false");
}

}  // namespace
}  // namespace base
