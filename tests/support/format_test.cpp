/*
 * Checks the text helpers behind messages and aligned output: quoting, padding, number formatting,
 * and the UTF-8 decoding and encoding. Widths are counted in code points, and malformed input is
 * replaced or escaped, not refused.
 */
#include "support/format.h"

#include <gtest/gtest.h>

#include "support/utf8.h"

namespace support {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"api:8000", R"("api:8000")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xC3\xA9llo \xE2\x86\x92", "\"h\xC3\xA9llo \xE2\x86\x92\""},  // printable UTF-8 stays
      {"\xFF", R"("\xff")"},                                              // invalid byte
      {"\xC2\xA0", R"("\u00a0")"},                                         // no-break space
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(PadRight, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(PadRight("GET", 6), "GET   ");
  EXPECT_EQ(PadRight("OPTIONS", 6), "OPTIONS");
  EXPECT_EQ(PadRight("\xE2\x86\x92", 3), "\xE2\x86\x92  ");   // one character, three bytes
  EXPECT_EQ(PadRight("\xFF\xFE", 3), "\xFF\xFE ");            // invalid bytes count one each
  EXPECT_EQ(PadRight("\033[36m", 6), "\033[36m ");            // escapes are counted too
  // Two bytes, four bytes and one byte make three characters.
  EXPECT_EQ(CharCount("\xC3\xA9\xF0\x9F\x98\x80x"), 3u);
}

// The minus sign counts towards the width, so -12 gets one space in a field of four.
TEST(PadInt, RightAlignsWithoutCutting) {
  EXPECT_EQ(PadInt(5, 4), "   5");
  EXPECT_EQ(PadInt(-12, 4), " -12");
  EXPECT_EQ(PadInt(12345, 4), "12345");
}

TEST(FormatId, LowerHexWithoutLeadingZeros) {
  EXPECT_EQ(FormatId(0xc000010abc), "0xc000010abc");
  EXPECT_EQ(FormatId(0), "0x0");
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncation) {
  // Overlong forms in two and three bytes, a surrogate, a value above U+10FFFF, and a sequence cut
  // short. Each reports a size of 1, so a caller can step over one bad byte and carry on.
  const std::string bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x86"};
  for (const std::string& s : bad) {
    const DecodedRune d = DecodeRune(s, 0);
    EXPECT_FALSE(d.valid) << Quote(s);
    EXPECT_EQ(d.size, 1u);
    EXPECT_EQ(d.rune, kReplacementChar);
  }
  std::string out;
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
  out.clear();
  // A surrogate cannot be encoded, so the replacement character is written in its place.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace support
