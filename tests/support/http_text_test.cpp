// The HTTP text rules every part of the program shares.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/http_text.h"

namespace support {
namespace {

// A letter at the start or after a hyphen becomes upper case and the others lower case. A name
// containing a space is returned untouched, without any change of case.
TEST(HttpText, CanonicalHeaderName) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"x-forwarded-FOR", "X-Forwarded-For"}, {"-a--b", "-A--B"}, {"content-type", "Content-Type"},
      {"TE", "Te"}, {"bad name", "bad name"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
}

// The whole name has to match: "Trailers" and "X-Upgrade" resemble listed names but are not
// hop-by-hop.
TEST(HttpText, HopByHopHeadersInAnyCase) {
  for (std::string_view name : {"Connection", "keep-alive", "PROXY-CONNECTION", "Proxy-Authenticate",
                                "proxy-authorization", "TE", "Trailer", "transfer-encoding", "Upgrade"})
    EXPECT_TRUE(IsHopByHopHeader(name)) << name;
  for (std::string_view name : {"Content-Length", "Host", "Trailers", "Connection-X", "", "X-Upgrade"})
    EXPECT_FALSE(IsHopByHopHeader(name)) << name;
}

// Several field values join into one list in their order. Empty items are kept, so "chunked,"
// gives two items and a caller can tell it from "chunked".
TEST(HttpText, ListItemsTrimLowerAndKeepEmptyItems) {
  EXPECT_EQ(ListItems({" Keep-Alive ,\tX-Secret", "close"}),
            (std::vector<std::string>{"keep-alive", "x-secret", "close"}));
  EXPECT_EQ(ListItems({"chunked,"}), (std::vector<std::string>{"chunked", ""}));
  EXPECT_EQ(ListItems({"a,,b"}), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(ListItems({}).empty());
}

TEST(HttpText, FieldValuesWithControlCharactersAreInvalid) {
  EXPECT_TRUE(IsValidFieldValue("text/html; charset=utf-8"));
  EXPECT_TRUE(IsValidFieldValue("tab\tinside"));
  EXPECT_TRUE(IsValidFieldValue("caf\xc3\xa9"));  // bytes from 0x80 up are left alone
  // The string with a zero byte needs its length given, or the view would end at "a" and be valid.
  // Tab, tested above, is the control character that is allowed.
  for (std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3),
                               std::string_view("a\x7f"), std::string_view("\x01")})
    EXPECT_FALSE(IsValidFieldValue(bad));
}

TEST(HttpText, FoldedComparisons) {
  EXPECT_TRUE(EqualFold("LocalHost", "localhost"));
  EXPECT_FALSE(EqualFold("localhost", "localhost."));
  EXPECT_TRUE(StartsWithFold("X-Forwarded-Proto", "x-forwarded-"));
  EXPECT_FALSE(StartsWithFold("X-Forward", "x-forwarded-"));
  EXPECT_TRUE(EndsWithFold("App.Example.COM", "example.com"));
  // A suffix longer than the text is simply no match.
  EXPECT_FALSE(EndsWithFold("com", "example.com"));
  EXPECT_EQ(AsciiLower("MiXeD-\xc3\x89"), "mixed-\xc3\x89");  // only A to Z fold
}

}  // namespace
}  // namespace support
