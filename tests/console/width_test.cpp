#include "console/width.h"

#include <locale.h>
#include <wchar.h>

#include <cstring>

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(DisplayWidth, CountsWhatTheTerminalShows) {
  struct Case {
    const char* text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\033[32mok\033[0m", 2},
      {"\033[38;5;208mPUT\033[0m", 3},  // parameters with separators
      {"\033[1m\033[31m!\033[0m", 1},     // sequences back to back
      {"\033[1mPontivex\033[0m — local HTTPS mode", 27},
      {"é", 1},
      {"→", 1},
      {"a→b", 3},
      {"Cert    : self-signed  \033[33m(browser → Advanced → Proceed)\033[0m", 53},
      {"\033[", 0},    // unfinished sequences hide the rest of the text
      {"a\033[31", 1},
      {"\033[3é", 1},  // a byte that cannot be inside a sequence ends it and is shown
      {"\a\r", 0},     // control characters print nothing
      {"\xff", 1},     // shown as one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.columns) << c.text;
}

// Wide and combining characters need the C.UTF-8 locale; without it each code point is one column.
TEST(DisplayWidth, WideAndCombiningCharactersWithoutTouchingTheProcessLocale) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) GTEST_SKIP() << "no C.UTF-8 locale here";
  freelocale(utf8);

  EXPECT_EQ(DisplayWidth("中文"), 4u);
  EXPECT_EQ(DisplayWidth("\033[32m中\033[0mx"), 3u);
  EXPECT_EQ(DisplayWidth("😀"), 2u);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1u);  // e and a combining acute accent

  // Neither the process locale nor this thread's is left changed.
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  EXPECT_EQ(wcwidth(L'中'), -1);
}

}  // namespace
}  // namespace console
