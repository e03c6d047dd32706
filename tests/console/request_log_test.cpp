/*
 * Pins the exact text of the request log, from its coloured parts up to whole rows and the header.
 * ColorMethod, ColorStatus and Trunc are tested alone first, then FormatRow is checked with the
 * same colours, padding and cutting in place. The two printing functions are run under
 * CaptureStdout, PrintRow being compared with FormatRow and PrintLogHeader with a literal header.
 */
#include "console/request_log.h"

#include <gtest/gtest.h>

#include "tests/console/capture_stdout.h"

namespace console {
namespace {

TEST(ColorMethod, ColoursTheFiveKnownMethodsAndPadsToSix) {
  struct Case {
    std::string method, out;
  };
  // The fill sits inside the colour codes. Matching is case-sensitive, so "get" stays plain but is
  // still filled to six, and "OPTIONS", at seven, is neither cut nor filled.
  const Case cases[] = {
      {"GET", "\033[36mGET   \033[0m"},
      {"POST", "\033[34mPOST  \033[0m"},
      {"PUT", "\033[38;5;208mPUT   \033[0m"},
      {"PATCH", "\033[35mPATCH \033[0m"},
      {"DELETE", "\033[31mDELETE\033[0m"},
      {"OPTIONS", "OPTIONS"},
      {"get", "get   "},
      {"HEAD", "HEAD  "},
      {"", "      "},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorMethod(c.method), c.out) << c.method;
}

TEST(ColorStatus, PicksTheColourBySignedRange) {
  struct Case {
    std::int64_t status;
    std::string out;
  };
  // The values sit on the edges of the ranges. Everything below 300 is green, which takes in 0 and
  // -1.
  const Case cases[] = {
      {299, "\033[32m299\033[0m"}, {300, "\033[36m300\033[0m"}, {399, "\033[36m399\033[0m"},
      {400, "\033[33m400\033[0m"}, {499, "\033[33m499\033[0m"}, {500, "\033[31m500\033[0m"},
      {502, "\033[31m502\033[0m"}, {0, "\033[32m0\033[0m"},     {-1, "\033[32m-1\033[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorStatus(c.status), c.out) << c.status;
}

TEST(Trunc, CutsBytesAndAddsAnEllipsis) {
  const std::string p42(42, 'a');
  EXPECT_EQ(Trunc(p42, 42), p42);
  // 43 bytes exceed the limit, so 41 are kept and the ellipsis takes the last column. It is three
  // bytes long, so the result has 42 characters but 44 bytes.
  EXPECT_EQ(Trunc(p42 + "b", 42), std::string(41, 'a') + "…");
  // The cut may split a character; its bytes are kept as they are.
  const std::string split = std::string(40, 'a') + "é" + "z";  // 43 bytes
  EXPECT_EQ(Trunc(split, 42), std::string(40, 'a') + "\xC3" + "…");
}

TEST(FormatRow, LaysOutTheColumnsExactly) {
  const std::string row = FormatRow("12:34:56", "GET", "/api/users?id=3", 200, 5, "http://localhost:8000");
  // The path is filled to 42 columns, here 15 characters and 27 spaces, and the duration to four
  // digits before "ms".
  EXPECT_EQ(row,
            "\033[2m12:34:56\033[0m  \033[36mGET   \033[0m  /api/users?id=3" + std::string(42 - 15, ' ') +
                "  \033[32m200\033[0m  \033[2m   5ms\033[0m  \033[90m→ http://localhost:8000\033[0m\n");
  // A failed exchange without a rule: red 502, the em dash as target, a five-digit duration whole.
  EXPECT_EQ(FormatRow("00:00:00", "BREW", "/x", 502, 12345, "—"),
            "\033[2m00:00:00\033[0m  BREW    /x" + std::string(40, ' ') +
                "  \033[31m502\033[0m  \033[2m12345ms\033[0m  \033[90m→ —\033[0m\n");
}

TEST(FormatRow, PadsPathsByCharactersAfterCuttingByBytes) {
  const std::string twoByte = std::string(40, 'a') + "é";  // 42 bytes, 41 characters
  const std::string row = FormatRow("t", "GET", twoByte, 200, 1, "x");
  // At 42 bytes the path is not cut, but it has 41 characters, so one space of fill comes before
  // the two that separate the columns.
  EXPECT_NE(row.find(twoByte + " " + "  \033[32m"), std::string::npos);
  const std::string long43(43, 'p');
  // 41 characters and the ellipsis fill the column exactly, so no fill is added.
  EXPECT_NE(FormatRow("t", "GET", long43, 200, 1, "x").find(std::string(41, 'p') + "…  \033[32m"), std::string::npos);
}

TEST(PrintRow, WritesTheRowInOneWriteToStandardOutput) {
  EXPECT_EQ(console_test::CaptureStdout([] { PrintRow("01:02:03", "PUT", "/", 404, 0, "http://localhost:1"); }),
            FormatRow("01:02:03", "PUT", "/", 404, 0, "http://localhost:1"));
}

TEST(PrintLogHeader, PrintsTheDimHeaderAndTheSeparator) {
  std::string separator;
  for (int i = 0; i < 100; ++i) separator += "─";
  // "PATH" and 38 spaces make the same 42 columns as the path in a row, which keeps the titles
  // above their values.
  EXPECT_EQ(console_test::CaptureStdout(PrintLogHeader), "\033[2mTIME      METHOD  PATH" + std::string(38, ' ') +
                                               "  STS   DUR    TARGET\033[0m\n" + separator + "\n");
}

}  // namespace
}  // namespace console
