// The writer's texts reach the relay server and the desktop application byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"

namespace common {
namespace {

// Checks the code that appends JSON to a caller's string: string escaping, Base64, formatted
// times, and the JsonWriter calls that build a whole text step by step. The writer puts commas
// between members and elements by itself, so callers just give keys and values in order. Absent
// bodies and headers become null, while empty ones become "" and {}. Writing a time can fail, and
// then the output stays unchanged.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(JsonWriterTest, StringEscapes) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<b>", R"("\u003cb\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b", R"("\u001b")"},
      {"\x7f", "\"\x7f\""},                      // DEL as it is
      {"/", R"("/")"},
      {"\xff", R"("\ufffd")"},                   // invalid byte
      {"a\xc3", R"("a\ufffd")"},                 // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},         // each byte of a bad sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},         // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Long runs cross the 16-byte scanning blocks.
      {std::string(40, 'x') + "<" + std::string(17, 'y'), "\"" + std::string(40, 'x') + "\\u003c" + std::string(17, 'y') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.input), c.expected) << c.expected;
}

TEST(JsonWriterTest, Base64MatchesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},  {"\xfb\xff", "+/8="},
  };
  for (const auto& [raw, expected] : cases) {
    // Starting from x shows that the text is appended and earlier content kept.
    std::string out = "x";
    AppendBase64(out, raw);
    EXPECT_EQ(out, "x" + expected);
  }
}

TEST(JsonWriterTest, CommasAndNesting) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  // Written as a subtraction because 9223372036854775808 does not fit the signed type before the
  // minus is applied.
  w.Int(-9223372036854775807 - 1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.Key("b");
  w.Raw(R"({"x":1})");
  w.Key("c");
  w.Bytes(Body());
  w.Key("d");
  w.Bytes(MakeBody(""));
  w.Key("e");
  w.Bytes(MakeBody("hi"));
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[1,-9223372036854775808,{},[],null,true],"b":{"x":1},"c":null,"d":"","e":"aGk="})");
}

// The expected order is byte order, whatever the order given: A, C and X lie below the x at 0x78,
// and c3 comes last. nullopt is written as null, and a name with no values as [].
TEST(JsonWriterTest, HeaderMaps) {
  const auto write = [](const Headers& h) {
    std::string out;
    JsonWriter(out).Headers(h);
    return out;
  };
  EXPECT_EQ(write(nullptr), "null");
  EXPECT_EQ(write(MakeHeaders({})), "{}");
  // Byte order: upper case before lower case, and bytes >= 0x80 after ASCII.
  EXPECT_EQ(write(MakeHeaders({{"x-b", {{"1", "2"}}},
                               {"X-A", {{}}},
                               {"\xc3\xa9", {{"v"}}},
                               {"Accept", std::nullopt},
                               {"Content-Type", {{"text/html"}}}})),
            "{\"Accept\":null,\"Content-Type\":[\"text/html\"],\"X-A\":[],\"x-b\":[\"1\",\"2\"],"
            "\"\xc3\xa9\":[\"v\"]}");
}

// The members of Time are the UTC seconds, the nanoseconds and the zone offset in seconds. The
// offset shifts the printed clock: 2024-01-01T00:00:00Z with -19800 prints as 18:30 on the day
// before.
struct TimeCase {
  Time time;
  const char* expected;  // nullptr: must fail
};

// Fractions lose their trailing zeros, so 1000 nanoseconds print as .000001. Nanoseconds count
// forward from the second even before 1970: -1 with 999999999 is the last nanosecond of 1969.
TEST(JsonWriterTest, TimesInRfc3339) {
  constexpr std::int64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z
  const TimeCase cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{k2024, 500000000, 0}, "2024-01-01T00:00:00.5Z"},
      {{k2024, 123456789, 0}, "2024-01-01T00:00:00.123456789Z"},
      {{k2024, 1000, 0}, "2024-01-01T00:00:00.000001Z"},
      {{k2024, 0, 3600}, "2024-01-01T01:00:00+01:00"},
      {{k2024, 0, -(5 * 3600 + 30 * 60)}, "2023-12-31T18:30:00-05:30"},
      {{k2024, 0, 23 * 3600 + 59 * 60}, "2024-01-01T23:59:00+23:59"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z"},
      {{-62135596800, 0, 0}, "0001-01-01T00:00:00Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      // Year outside 0..9999, also when only the zone pushes it there.
      {{-62167219201, 0, 0}, nullptr},
      {{253402300800, 0, 0}, nullptr},
      {{253402300799, 0, 60}, nullptr},
      {{-62167219200, 0, -60}, nullptr},
      {{INT64_MAX, 0, 0}, nullptr},
      {{INT64_MIN, 0, 0}, nullptr},
      // Zone offset of 24 hours or more.
      {{k2024, 0, 86400}, nullptr},
      {{k2024, 0, -86400}, nullptr},
  };
  for (const auto& c : cases) {
    // FormatTime and the writer's Time get the same input, so the two must agree on which times
    // fail; Time adds the quotes.
    auto text = FormatTime(c.time);
    std::string out;
    JsonWriter w(out);
    const support::Error err = w.Time(c.time);
    if (c.expected == nullptr) {
      EXPECT_FALSE(text.Ok()) << c.time.unixSeconds;
      EXPECT_TRUE(err);
      EXPECT_EQ(out, "");  // nothing written on failure
    } else {
      ASSERT_TRUE(text.Ok()) << c.expected << ": " << text.error().message();
      EXPECT_EQ(*text, c.expected);
      EXPECT_FALSE(err);
      EXPECT_EQ(out, "\"" + std::string(c.expected) + "\"");
    }
  }
}

// The inspector's event form: 11 keys in byte order, bodies in Base64, null for absent parts.
TEST(JsonWriterTest, WritesAnInspectorEventForm) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("duration_ms");
  w.Int(12);
  w.Key("headers");
  w.Headers(MakeHeaders({{"Accept", {{"*/*"}}}}));
  w.Key("method");
  w.String("GET");
  w.Key("path");
  w.String("/a?x=1&y=2");
  w.Key("remote_ip");
  w.String("127.0.0.1");
  w.Key("req_body");
  w.Bytes(Body());
  w.Key("request_id");
  w.String("0x1f");
  w.Key("res_body");
  w.Bytes(MakeBody(""));
  w.Key("res_headers");
  w.Headers(MakeHeaders({{"Content-Type", {{"text/plain"}}}}));
  w.Key("status_code");
  w.Int(200);
  w.Key("timestamp");
  // A failed Time writes nothing and would leave the key without a value, so the test stops here
  // on an error. The offset of 7200 moves the clock to 02:00, and 250000000 shortens to .25.
  ASSERT_FALSE(w.Time(Time{1704067200, 250000000, 7200}));
  w.EndObject();
  EXPECT_EQ(out,
            R"({"duration_ms":12,"headers":{"Accept":["*/*"]},"method":"GET","path":"/a?x=1\u0026y=2",)"
            R"("remote_ip":"127.0.0.1","req_body":null,"request_id":"0x1f","res_body":"",)"
            R"("res_headers":{"Content-Type":["text/plain"]},"status_code":200,)"
            R"("timestamp":"2024-01-01T02:00:00.25+02:00"})");
}

}  // namespace
}  // namespace common
