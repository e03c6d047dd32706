// Reading rules for the envelope and the payload records: what the tunnel client relies on.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "common/messages.h"

namespace common {
namespace {

// Feeds JSON texts to Decode, which splits an envelope into its type and the raw text of its
// payload, and to DecodePayload, which fills a typed record from such text, then compares fields
// and error with what is expected. Two kinds of failure are kept apart: malformed text leaves the
// result empty, while a member of the wrong type is reported and the remaining members are still
// filled. Records are often reused between calls, which also checks that decoding clears old
// values. The round trip at the end joins both steps on texts written by Encode.
struct EnvelopeCase {
  const char* name;
  std::string text;
  std::string type;
  // The exact slice of the input, with inner white space and escapes kept but the spaces around
  // the value dropped. It is empty when the member is absent, so an absent payload differs from
  // null, which stays as four letters.
  std::string payload;
  // False does not imply empty fields: the row with type 5 expects an error and the payload {}
  // together.
  bool ok;
};

TEST(DecodeTest, Envelope) {
  const EnvelopeCase cases[] = {
      {"plain", R"({"type":"request","payload":{"a":1}})", "request", R"({"a":1})", true},
      {"case-insensitive keys", R"({"TYPE":"request","Payload":{}})", "request", "{}", true},
      {"both spellings select one field", R"({"type":"a","TYPE":"b"})", "b", "", true},
      {"later duplicate wins", R"({"type":"a","payload":1,"TYPE":"b","payload":2})", "b", "2", true},
      {"non-ASCII look-alike ignored", "{\"typ\xc3\xa9\":\"x\"}", "", "", true},
      {"escaped key", R"({"\u0074ype":"t"})", "t", "", true},
      {"payload null kept as text", R"({"type":"x","payload":null})", "x", "null", true},
      {"payload raw text exact", "{\"payload\" : [1, {\"b\" : \"\\u0041\"} ] , \"type\":\"t\"}", "t",
       "[1, {\"b\" : \"\\u0041\"} ]", true},
      {"white space around", " \r\n\t{\"type\":\"t\"}\n ", "t", "", true},
      {"extra member ignored", R"({"host":"h","type":"t","x":{"y":[1,2]}})", "t", "", true},
      {"null text", "null", "", "", true},
      {"type null leaves empty", R"({"type":null,"payload":2})", "", "2", true},
      {"wrong type still fills payload", R"({"type":5,"payload":{}})", "", "{}", false},
      {"type case is kept", R"({"type":"Request"})", "Request", "", true},
      {"not JSON", "hello", "", "", false},
      {"empty text", "", "", "", false},
      {"two values", R"({"type":"t"} {})", "", "", false},
      {"trailing comma", R"({"type":"t",})", "", "", false},
      {"unterminated", R"({"type":"t")", "", "", false},
      {"array", R"([{"type":"t"}])", "", "", false},
      {"string", R"("request")", "", "", false},
      {"bad escape", R"({"type":"\x"})", "", "", false},
      {"raw control char", "{\"type\":\"a\nb\"}", "", "", false},
      {"leading zero", R"({"type":"t","payload":01})", "", "", false},
      {"bad literal", R"({"type":"t","payload":nul})", "", "", false},
      {"later syntax error empties all", R"({"type":"t","payload":{}, "x":[1,]})", "", "", false},
      {"single quotes", R"({'type':'t'})", "", "", false},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.text);
    EXPECT_EQ(d.message.type, c.type) << c.name;
    EXPECT_EQ(d.message.payload, c.payload) << c.name;
    EXPECT_EQ(!d.error, c.ok) << c.name << ": " << d.error.message();
  }
}

TEST(DecodeTest, StringsUnescapedAndRepaired) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                    // surrogate pair joined
      {R"("\ud83d")", "\xef\xbf\xbd"},                              // lone high
      {R"("\ude00x")", "\xef\xbf\xbdx"},                            // lone low
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},                     // high then non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // high, then a pair
      {"\"\xff" "a\"", "\xef\xbf\xbd" "a"},                        // invalid byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\x7f\xc3\xa9\"", "\x7f\xc3\xa9"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& [json, expected] : cases) {
    ErrorPayload p;
    EXPECT_FALSE(DecodePayload(R"({"message":)" + json + "}", p)) << json;
    EXPECT_EQ(p.message, expected) << json;
  }
}

struct RequestCase {
  const char* name;
  // Each value that is not empty starts with a comma, since it is spliced in after the path
  // member; the empty one leaves the object valid as well.
  std::string members;  // inside the payload object, after "request_id":"r"
  bool ok;
};

TEST(DecodeTest, RequestPayloadFields) {
  const RequestCase cases[] = {
      {"no timestamp", "", true},
      {"null timestamp", R"(,"timestamp":null)", true},
      {"good timestamp", R"(,"timestamp":"2024-05-06T07:08:09.123+02:00")", true},
      {"number timestamp", R"(,"timestamp":0)", false},
      {"space instead of T", R"(,"timestamp":"2024-05-06 07:08:09Z")", false},
      {"escaped timestamp", R"(,"timestamp":"2024-05-06T07:08:09\u005a")", false},
      {"padded body", R"(,"body":"YWI=")", true},
      {"unpadded body", R"(,"body":"YWI")", false},
      {"body with escaped line breaks", R"(,"body":"YW\nI=\r\n")", true},
      {"body bad character", R"(,"body":"YW-=")", false},
      {"body number", R"(,"body":12)", false},
      {"extra member", R"(,"host":"example.com")", true},
      {"headers string", R"(,"headers":"a")", false},
      {"header value not a list", R"(,"headers":{"a":"b"})", false},
      {"header list with number", R"(,"headers":{"a":["b",1]})", false},
      {"method number", R"(,"method":1)", false},
      {"method object", R"(,"method":{"a":[]})", false},
  };
  for (const auto& c : cases) {
    RequestPayload p;
    const support::Error err =
        DecodePayload(R"({"request_id":"r","path":"/p")" + c.members + R"(,"remote_ip":"1.2.3.4"})", p);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
    // Every other member is still filled, whether or not one failed.
    EXPECT_EQ(p.requestId, "r") << c.name;
    EXPECT_EQ(p.path, "/p") << c.name;
    // remote_ip follows the tested member, so this shows that reading goes on past a rejected
    // value.
    EXPECT_EQ(p.remoteIp, "1.2.3.4") << c.name;
  }
}

// One record takes three payloads in turn, so the later checks also show that values of the
// previous payload, such as its timestamp, do not survive.
TEST(DecodeTest, RequestPayloadValues) {
  RequestPayload p;
  ASSERT_FALSE(DecodePayload(
      R"({"Request_ID":"r1","METHOD":"PUT","path":"/a?b=c","headers":{"X-A":["1","2"],"E":[],"N":null,"Z":[null]},)"
      R"("body":"aGVsbG8=","remote_ip":"::1","timestamp":"2024-05-06T07:08:09.5-01:30"})",
      p));
  EXPECT_EQ(p.requestId, "r1");
  EXPECT_EQ(p.method, "PUT");
  EXPECT_EQ(p.path, "/a?b=c");
  ASSERT_TRUE(p.headers);
  // Three shapes stay distinct: an empty list, a null list held as nullopt, and a list with a null
  // element, which becomes one empty string. Header names keep their case, while the record's own
  // member names match in either case.
  const HeaderMap expected{{"E", std::vector<std::string>{}},
                           {"N", std::nullopt},
                           {"X-A", std::vector<std::string>{"1", "2"}},
                           {"Z", std::vector<std::string>{""}}};
  EXPECT_EQ(*p.headers, expected);
  ASSERT_TRUE(p.body);
  EXPECT_EQ(*p.body, "hello");
  EXPECT_EQ(p.remoteIp, "::1");
  ASSERT_TRUE(p.timestamp);
  // 07:08:09 read as UTC is 1714979289. The zone is 5400 seconds behind UTC, so the instant lies
  // 5400 later, at 1714984689, and .5 becomes 500000000 nanoseconds.
  EXPECT_EQ(*p.timestamp, (Time{1714979289 + 5400, 500000000, -5400}));  // 07:08:09 local

  // Absent, null and empty stay distinct.
  ASSERT_FALSE(DecodePayload(R"({"headers":{},"body":""})", p));
  ASSERT_TRUE(p.headers && p.body);
  EXPECT_TRUE(p.headers->empty());
  EXPECT_EQ(*p.body, "");
  EXPECT_FALSE(p.timestamp);
  ASSERT_FALSE(DecodePayload(R"({"headers":null,"body":null})", p));
  EXPECT_FALSE(p.headers);
  EXPECT_FALSE(p.body);
}

TEST(DecodeTest, NullPayloadGivesEmptyRecord) {
  const Decoded d = Decode(R"({"type":"request","payload":null})");
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.message.payload, "null");
  RequestPayload p;
  // A value left from earlier use shows that null resets the record instead of leaving it
  // untouched.
  p.requestId = "stale";
  EXPECT_FALSE(DecodePayload(d.message.payload, p));
  EXPECT_EQ(p.requestId, "");
  EXPECT_FALSE(p.headers);
  EXPECT_FALSE(p.body);
  EXPECT_FALSE(p.timestamp);
}

// Three of the texts hold a good request_id before the fault. A reader that stored members as it
// went would leave r behind, so the text must prove valid as a whole before a field is kept.
TEST(DecodeTest, InvalidOrNonObjectPayloadFillsNothing) {
  for (const char* text : {R"({"request_id":"r","path":)", R"({"request_id":"r"} x)", "[1]", "\"s\"", "",
                           R"({"request_id":"r","x":[[[}]]})"}) {
    RequestPayload p;
    EXPECT_TRUE(DecodePayload(text, p)) << text;
    EXPECT_EQ(p.requestId, "") << text;
  }
}

TEST(DecodeTest, Int64Fields) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0}, {"-0", 0}, {"201", 201}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"null", 0}};
  for (const auto& [num, expected] : good) {
    ResponsePayload p;
    EXPECT_FALSE(DecodePayload(std::string(R"({"status_code":)") + num + R"(,"duration_ms":3})", p)) << num;
    EXPECT_EQ(p.statusCode, expected) << num;
    EXPECT_EQ(p.durationMs, 3) << num;
  }
  // Numbers with a fraction or exponent fail even when their value is whole, as 2.0 and 1e2 are.
  // The two values one step outside the 64-bit range fail instead of wrapping round.
  for (const char* num : {"1.5", "1e2", "2.0", "9223372036854775808", "-9223372036854775809", "\"200\"",
                          "true", "[]"}) {
    ResponsePayload p;
    EXPECT_TRUE(DecodePayload(std::string(R"({"status_code":)") + num + R"(,"duration_ms":3})", p)) << num;
    EXPECT_EQ(p.statusCode, 0) << num;
    EXPECT_EQ(p.durationMs, 3) << num;
  }
}

// Both status_code and body are bad, as !! is no Base64. The error must name status_code, which
// comes first in the text, and request_id after both is still read.
TEST(DecodeTest, FirstErrorIsReported) {
  ResponsePayload p;
  const support::Error err = DecodePayload(R"({"status_code":"x","body":"!!","request_id":"r"})", p);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("status_code"), std::string::npos) << err.message();
  EXPECT_EQ(p.requestId, "r");
}

TEST(DecodeTest, SmallRecords) {
  RegisteredPayload reg;
  EXPECT_FALSE(DecodePayload(R"({"subdomain":"s","public_url":"https://s.example","tunnel_id":"t","x":1})", reg));
  EXPECT_EQ(reg.publicUrl, "https://s.example");
  EXPECT_EQ(reg.subdomain, "s");
  EXPECT_EQ(reg.tunnelId, "t");
  // "PublicURL" is not a case variant of "public_url": it is ignored.
  EXPECT_FALSE(DecodePayload(R"({"PublicURL":"x"})", reg));
  // The same record held a URL after the first payload, so an empty value proves both that the
  // member was ignored and that the record was cleared.
  EXPECT_EQ(reg.publicUrl, "");

  RegisterPayload r;
  EXPECT_FALSE(DecodePayload(R"({"token":"k","subdomain":"s"})", r));
  EXPECT_EQ(r.token, "k");
  EXPECT_EQ(r.subdomain, "s");
  // Unicode simple case folding: KELVIN SIGN matches k, LONG S matches s.
  EXPECT_FALSE(DecodePayload("{\"TO\xe2\x84\xaa" "EN\":\"k2\",\"\xc5\xbfUBDOMAIN\":\"s2\"}", r));
  EXPECT_EQ(r.token, "k2");
  EXPECT_EQ(r.subdomain, "s2");
  // Both spellings select the same field; the later member wins.
  EXPECT_FALSE(DecodePayload(R"({"token":"exact","Token":"folded"})", r));
  EXPECT_EQ(r.token, "folded");

  PingPayload ping;
  EXPECT_FALSE(DecodePayload("{}", ping));
  EXPECT_FALSE(DecodePayload(R"({"a":[1,{"b":null}]})", ping));
  // A ping has no fields to fill, yet its payload still has to be an object.
  EXPECT_TRUE(DecodePayload("[]", ping));
}

TEST(DecodeTest, DeepNestingIsRejectedWithoutOverflow) {
  // Well within the bound: accepted and kept as raw payload text.
  std::string ok = R"({"type":"t","payload":)" + std::string(500, '[') + std::string(500, ']') + "}";
  Decoded d = Decode(ok);
  EXPECT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(d.message.payload.size(), 1000u);

  // Far beyond it: a syntax error, not a crash.
  const std::size_t depth = 1000000;
  // The text is well formed apart from its depth, so it is the nesting bound that rejects it. A
  // reader that recursed once per level without a bound could run out of stack here.
  std::string deep = R"({"type":"t","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  d = Decode(deep);
  EXPECT_TRUE(d.error);
  EXPECT_EQ(d.message.type, "");
  std::string deepObjects;
  for (int i = 0; i < 200000; ++i) deepObjects += R"({"a":)";
  RequestPayload p;
  EXPECT_TRUE(DecodePayload(deepObjects, p));
}

// The quote in the id, U+2028 and <&> in the path, and the NUL and 0xff bytes in the body all have
// to be written in another form, so equality shows that the reader undoes what the writer does.
TEST(DecodeTest, RoundTripOfEveryRecord) {
  RequestPayload req;
  req.requestId = "id\"1";
  req.method = "GET";
  req.path = "/\xe2\x80\xa8<&>";
  req.headers = MakeHeaders({{"K", {{"v1", ""}}}, {"N", std::nullopt}});
  req.body = MakeBody(std::string("\0\x01\xff", 3));
  req.remoteIp = "1.1.1.1";
  // One nanosecond needs all nine fraction digits, so a shortened fraction would lose it.
  req.timestamp = Time{1714984689, 1, -3600};
  auto text = Encode(kTypeRequest, req);
  ASSERT_TRUE(text.Ok());
  Decoded d = Decode(*text);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.message.type, "request");
  RequestPayload back;
  ASSERT_FALSE(DecodePayload(d.message.payload, back));
  EXPECT_EQ(back.requestId, req.requestId);
  EXPECT_EQ(back.path, req.path);
  EXPECT_EQ(*back.headers, *req.headers);
  EXPECT_EQ(*back.body, *req.body);
  EXPECT_EQ(back.timestamp, req.timestamp);

  ResponsePayload res{"x", 503, nullptr, nullptr, 99};
  text = Encode(kTypeResponse, res);
  ASSERT_TRUE(text.Ok());
  ResponsePayload res2;
  ASSERT_FALSE(DecodePayload(Decode(*text).message.payload, res2));
  EXPECT_EQ(res2.statusCode, 503);
  EXPECT_EQ(res2.durationMs, 99);
  EXPECT_FALSE(res2.headers);
  EXPECT_FALSE(res2.body);
}

}  // namespace
}  // namespace common
