// Base64 decoding and RFC 3339 parsing, the two strict readers under the bytes and time fields.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "common/rfc3339.h"

namespace common::detail {
namespace {

// Runs DecodeBase64 and ParseRfc3339 over accepted and rejected texts, then over texts produced by
// their counterparts EncodeBase64To and FormatRfc3339. Both readers return a bool and hand the
// value back through a parameter, so the tests look at the value only after true. The long Base64
// texts vary the place of a bad character and the line length. Both encoders write into a buffer
// that the caller must size beforehand.
struct Base64Case {
  std::string input;
  const char* expected;  // nullptr: must fail
};

// Zh== still gives f: Z and h are 25 and 33, or 011001 100001, and the first eight bits are
// 01100110 while the last four are dropped. Line breaks are skipped, but a space or tab fails. The
// row with a NUL needs its length given, as the literal would otherwise end there.
TEST(Base64DecodeTest, StrictPaddingAndLineBreaks) {
  const Base64Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy", "foobar"},
      {"Z\r\nm9\nvYg=\n=\r\n", "foob"},  // breaks anywhere, even inside the padding
      {"\n\n", ""},
      {"+/8=", "\xfb\xff"},
      {"Zh==", "f"},  // bits below the last byte are ignored
      {"Zg", nullptr},
      {"Zm8", nullptr},
      {"Z", nullptr},
      {"Zg=", nullptr},
      {"Zg===", nullptr},
      {"=Zg=", nullptr},
      {"Z===", nullptr},
      {"Zg==Zg==", nullptr},  // nothing after padding
      {"Zm9v YmFy", nullptr},
      {"Zm9v\tYmFy", nullptr},
      {"Zm9-", nullptr},
      {"Zm9_", nullptr},
      {"Zm9v\xc3\xa9", nullptr},
      {std::string("Zm\0v", 4), nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    std::size_t bad = 0;
    const bool ok = DecodeBase64(c.input, out, bad);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << c.input;
    } else {
      ASSERT_TRUE(ok) << c.input;
      EXPECT_EQ(out, c.expected) << c.input;
    }
  }
}

TEST(Base64DecodeTest, RoundTripAllLengths) {
  std::string raw;
  for (int n = 0; n < 200; ++n) {
    raw.push_back(static_cast<char>(n * 37 + 11));
    // Four characters per started group of three, so 4 bytes need (4 + 2) / 3 * 4 = 8. The fill ?
    // is outside the alphabet, so a character the encoder did not write makes decoding fail.
    std::string encoded((raw.size() + 2) / 3 * 4, '?');
    EncodeBase64To(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), encoded.data());
    std::string back;
    std::size_t bad = 0;
    ASSERT_TRUE(DecodeBase64(encoded, back, bad)) << n;
    EXPECT_EQ(back, raw) << n;
  }
}

// Long texts go through the block decoder; a bad character anywhere in them must still fail,
// and line breaks anywhere must still be skipped.
TEST(Base64DecodeTest, LongTextsWithBadCharactersAndLineBreaks) {
  std::string raw(300, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 29 + 3);
  std::string encoded((raw.size() + 2) / 3 * 4, '?');
  EncodeBase64To(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), encoded.data());
  std::size_t bad = 0;
  std::string out;
  // 300 bytes encode to 400 characters with no padding. Each place is overwritten in turn, and =
  // is left out just for 398 and 399, the last two places.
  for (std::size_t pos = 0; pos < encoded.size(); ++pos) {
    for (const char c : {'-', '_', '"', '\\', '\x80', '\xff', ' ', '='}) {
      std::string broken = encoded;
      broken[pos] = c;
      if (c == '=' && pos + 2 >= broken.size()) continue;  // may be valid padding
      EXPECT_FALSE(DecodeBase64(broken, out, bad)) << pos << " " << int(c);
    }
  }
  for (std::size_t every : {1, 3, 31, 32, 33, 64, 76}) {
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      wrapped += encoded[i];
      if ((i + 1) % every == 0) wrapped += (i / every) % 2 ? "\r\n" : "\n";
    }
    ASSERT_TRUE(DecodeBase64(wrapped, out, bad)) << every;
    // out is shared by all these calls, so equality also shows that a call replaces the earlier
    // content.
    EXPECT_EQ(out, raw) << every;
  }
}

struct TimeCase {
  const char* text;
  bool ok;
  Time expected;
};

// Digits past the ninth in a fraction are dropped: .123456789123 gives 123456789. The offset is
// subtracted to get UTC, so 01:00 at +01:00 is the same 1704067200 as midnight UTC. Hour 24 and
// second 60 are refused.
TEST(Rfc3339ParseTest, StrictForm) {
  const TimeCase cases[] = {
      {"1970-01-01T00:00:00Z", true, {0, 0, 0}},
      {"2024-02-29T12:00:00Z", true, {1709208000, 0, 0}},
      {"2024-01-01T00:00:00.5Z", true, {1704067200, 500000000, 0}},
      {"2024-01-01T00:00:00.123456789123Z", true, {1704067200, 123456789, 0}},
      {"2024-01-01T01:00:00+01:00", true, {1704067200, 0, 3600}},
      {"2023-12-31T18:30:00-05:30", true, {1704067200, 0, -19800}},
      {"0000-01-01T00:00:00Z", true, {-62167219200, 0, 0}},
      {"9999-12-31T23:59:59+23:59", true, {253402300799 - 86340, 0, 86340}},
      {"2024-01-01 00:00:00Z", false, {}},
      {"2024-01-01t00:00:00Z", false, {}},
      {"2024-01-01T00:00:00z", false, {}},
      {"2024-01-01T00:00:00", false, {}},
      {"2024-01-01T00:00:00.Z", false, {}},
      {"2024-01-01T00:00:00,5Z", false, {}},
      {"2024-01-01T00:00:00+0100", false, {}},
      {"2024-01-01T00:00:00+01", false, {}},
      {"2024-01-01T00:00:00+24:00", false, {}},
      {"2024-01-01T00:00:00+01:60", false, {}},
      {"2023-02-29T00:00:00Z", false, {}},
      {"2024-13-01T00:00:00Z", false, {}},
      {"2024-00-01T00:00:00Z", false, {}},
      {"2024-01-32T00:00:00Z", false, {}},
      {"2024-01-01T24:00:00Z", false, {}},
      {"2024-01-01T00:60:00Z", false, {}},
      {"2024-01-01T00:00:60Z", false, {}},
      {"24-01-01T00:00:00Z", false, {}},
      {"+2024-01-01T00:00:00Z", false, {}},
      {"2024-1-01T00:00:00Z", false, {}},
      {"2024-01-01T00:00:00ZZ", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Time t{};
    EXPECT_EQ(ParseRfc3339(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.expected) << c.text;
    }
  }
}

TEST(Rfc3339ParseTest, FormatParsesBack) {
  for (const Time t : {Time{1714984689, 120000000, 19800}, Time{-86401, 1, -43200}, Time{0, 999999999, 60}}) {
    // The formatter returns the length it wrote, and the view below is built from that, so no
    // terminating NUL is needed.
    char buf[kMaxRfc3339Length];
    const std::size_t n = FormatRfc3339(t, buf);
    ASSERT_GT(n, 0u);
    Time back{};
    ASSERT_TRUE(ParseRfc3339(std::string_view(buf, n), back)) << std::string_view(buf, n);
    EXPECT_EQ(back, t);
  }
}

}  // namespace
}  // namespace common::detail
