/*
 * Tests the framed box and the routing table lines. Most expected frames are written out byte for
 * byte, colour codes included, while one table of cases checks the shape alone: SplitLines cuts
 * the box into rows and Columns measures them with its own counting, so a width mistake in the
 * tested code cannot hide itself. PrintBox is compared with the text of FormatBox, so the layout
 * itself is pinned in the FormatBox tests.
 */
#include "console/box.h"

#include <locale.h>

#include <regex>

#include <gtest/gtest.h>

#include "routing/route.h"
#include "tests/console/capture_stdout.h"

namespace console {
namespace {

const std::string kCyan = "\033[36m", kReset = "\033[0m";

// The columns a terminal gives an output line, counted without DisplayWidth: escape sequences
// removed, then one column per UTF-8 lead byte (good for text without wide characters).
std::size_t Columns(const std::string& row) {
  // Matches ESC [, then parameter bytes, intermediate bytes and one final byte, so "\033[32m" is
  // removed whole. Static, so the pattern is compiled on the first call and then kept.
  static const std::regex kCsi("\033\\[[0-?]*[ -/]*[@-~]");
  std::size_t columns = 0;
  // "→" is E2 86 92: the last two bytes have the form 10xxxxxx and add nothing, so the character
  // counts once.
  for (const unsigned char c : std::regex_replace(row, kCsi, "")) columns += (c & 0xC0) != 0x80;
  return columns;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last newline is dropped, so a box ending in "\n\n" yields one empty last row,
  // not two.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(FormatBox, EveryRowEndsInTheSameColumn) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t width;  // columns of the widest line
  };
  const Case cases[] = {
      {"plain ASCII", {"abc", "a", "ab"}, 3},
      {"coloured", {"\033[32mgreen\033[0m", "plain", "\033[1mPontivex\033[0m — relay"}, 16},
      {"multi-byte", {"é", "→", "ab", "─"}, 2},
      {"one line longer", {"short", "Listen  : http://127.0.0.1:8080  (tunnels: ws://127.0.0.1:8080/ws)", ""}, 66},
      {"empty lines", {"", "x", ""}, 1},
      {"only empty lines", {"", ""}, 0},
      {"no lines", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string box = FormatBox(c.lines);
    const std::vector<std::string> rows = SplitLines(box);
    // A blank line, the top, one row per line, the bottom, a blank line.
    ASSERT_EQ(rows.size(), c.lines.size() + 4);
    EXPECT_EQ(rows.front(), "");
    EXPECT_EQ(rows.back(), "");
    // The frame adds 4 columns to the widest line, a border and a space on either side. The blank
    // first and last rows are left out.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_EQ(Columns(rows[i]), c.width + 4) << rows[i];
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(rows[i + 2].starts_with(kCyan + "│" + kReset + " " + c.lines[i])) << rows[i + 2];
  }
}

TEST(FormatBox, FillsEachLineToTheWidestInColumns) {
  // "→" is three bytes and the colour codes nine more, yet each takes the columns of "abc".
  EXPECT_EQ(FormatBox({"a→b", "abc", "\033[32mabc\033[0m", ""}),
            "\n" + kCyan + "┌─────┐" + kReset + "\n" +            //
                kCyan + "│" + kReset + " a→b " + kCyan + "│" + kReset + "\n" +  //
                kCyan + "│" + kReset + " abc " + kCyan + "│" + kReset + "\n" +  //
                kCyan + "│" + kReset + " \033[32mabc\033[0m " + kCyan + "│" + kReset + "\n" +
                kCyan + "│" + kReset + "     " + kCyan + "│" + kReset + "\n" +  //
                kCyan + "└─────┘" + kReset + "\n\n");
}

TEST(FormatBox, WideCharactersTakeTwoColumns) {
  // Opened just to learn whether the locale exists, and freed at once; without it the widths below
  // would not hold.
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) GTEST_SKIP() << "no C.UTF-8 locale here";
  freelocale(utf8);
  // Two characters of two columns make 4, so the border runs 6 and "abc" gets one space of fill.
  EXPECT_EQ(FormatBox({"中文", "abc"}), "\n" + kCyan + "┌──────┐" + kReset + "\n" +             //
                                            kCyan + "│" + kReset + " 中文 " + kCyan + "│" + kReset + "\n" +  //
                                            kCyan + "│" + kReset + " abc  " + kCyan + "│" + kReset + "\n" +
                                            kCyan + "└──────┘" + kReset + "\n\n");
}

TEST(PrintBox, WritesTheBoxToStandardOutput) {
  const std::vector<std::string> lines{"\033[1mPontivex\033[0m", "", "Routes  :"};
  EXPECT_EQ(console_test::CaptureStdout([&] { PrintBox(lines); }), FormatBox(lines));
}

TEST(TableLines, OneLinePerRuleInTableOrder) {
  const routing::Table table =
      routing::NewTable({{"/", 3000, "http"}, {"/a-very-long-prefix-of-26ch", 8443, "https"}});
  // The longer prefix comes out first although "/" was given first. Prefixes are filled to 22
  // columns: "/" gets 21 spaces, while the 27-character one stays whole.
  EXPECT_EQ(TableLines(table), (std::vector<std::string>{
                                   "  /a-very-long-prefix-of-26ch → https://localhost:8443",
                                   "  /" + std::string(21, ' ') + " → http://localhost:3000",
                               }));
  EXPECT_TRUE(TableLines(routing::NewTable({})).empty());
}

}  // namespace
}  // namespace console
