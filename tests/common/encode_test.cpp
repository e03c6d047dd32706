// The exact message texts the client sends to the relay server.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "common/messages.h"

namespace common {
namespace {

// Builds records, passes them to Encode and compares the text it returns, in full or by a
// fragment; a full comparison also fixes member order, escapes and the absence of white space.
// MustEncode unwraps the result: on an error it records a failure and returns an empty string, so
// the caller's comparison fails as well and the test goes on. Two later tests take other routes,
// one decoding a large body back and one joining the parts that EncodeSplit returns.
std::string MustEncode(const support::Result<std::string>& r) {
  EXPECT_TRUE(r.Ok()) << r.error().message();
  return r.Ok() ? *r : std::string();
}

TEST(EncodeTest, Register) {
  EXPECT_EQ(MustEncode(Encode(kTypeRegister, RegisterPayload{"tok", "blue"})),
            R"({"type":"register","payload":{"token":"tok","subdomain":"blue"}})");
  // An empty subdomain is left out entirely; an empty token is still written.
  EXPECT_EQ(MustEncode(Encode(kTypeRegister, RegisterPayload{"tok", ""})),
            R"({"type":"register","payload":{"token":"tok"}})");
  EXPECT_EQ(MustEncode(Encode(kTypeRegister, RegisterPayload{})),
            R"({"type":"register","payload":{"token":""}})");
}

TEST(EncodeTest, PingIsExactly28Bytes) {
  const std::string text = MustEncode(Encode(kTypePing, PingPayload{}));
  EXPECT_EQ(text, R"({"type":"ping","payload":{}})");
  // 15 bytes for {"type":"ping", then 10 for "payload":, 2 for {} and 1 for the closing brace.
  EXPECT_EQ(text.size(), 28u);
}

TEST(EncodeTest, Response) {
  ResponsePayload p;
  p.requestId = "r-1";
  p.statusCode = 404;
  p.headers = nullptr;
  // An empty body is written as "" while null headers are written as null, so the two states stay
  // apart in the message.
  p.body = MakeBody("");
  p.durationMs = 7;
  EXPECT_EQ(MustEncode(Encode(kTypeResponse, p)),
            R"({"type":"response","payload":{"request_id":"r-1","status_code":404,"headers":null,"body":"","duration_ms":7}})");

  p.statusCode = 200;
  p.headers = MakeHeaders({{"Content-Type", {{"text/html"}}},
                           {"Accept", {{"<b>", "a\xff" "b"}}}});
  p.body = MakeBody("<p>");
  p.durationMs = -1;
  EXPECT_EQ(MustEncode(Encode(kTypeResponse, p)),
            R"({"type":"response","payload":{"request_id":"r-1","status_code":200,)"
            R"("headers":{"Accept":["\u003cb\u003e","a\ufffdb"],"Content-Type":["text/html"]},)"
            R"("body":"PHA+","duration_ms":-1}})");

  p.body = nullptr;
  EXPECT_NE(MustEncode(Encode(kTypeResponse, p)).find(R"("body":null)"), std::string::npos);
}

TEST(EncodeTest, ServerSideRecords) {
  EXPECT_EQ(MustEncode(Encode("registered", RegisteredPayload{"s", "https://s.example", "t1"})),
            R"({"type":"registered","payload":{"subdomain":"s","public_url":"https://s.example","tunnel_id":"t1"}})");
  EXPECT_EQ(MustEncode(Encode(kTypeError, ErrorPayload{"bad token"})),
            R"({"type":"error","payload":{"message":"bad token"}})");

  RequestPayload req;
  req.requestId = "1";
  req.method = "POST";
  req.path = "/x?a=1&b=2";
  req.headers = MakeHeaders({{"A", {{"1"}}}});
  req.body = MakeBody("abc");
  req.remoteIp = "10.0.0.1";
  EXPECT_EQ(MustEncode(Encode(kTypeRequest, req)),
            R"({"type":"request","payload":{"request_id":"1","method":"POST","path":"/x?a=1\u0026b=2",)"
            R"("headers":{"A":["1"]},"body":"YWJj","remote_ip":"10.0.0.1","timestamp":null}})");
  // Zero is a time like any other: once set it is written out as 1970, while the unset timestamp
  // above gave null.
  req.timestamp = Time{0, 0, 0};
  EXPECT_NE(MustEncode(Encode(kTypeRequest, req)).find(R"("timestamp":"1970-01-01T00:00:00Z"})"),
            std::string::npos);
}

TEST(EncodeTest, TypeTextIsEscapedLikeAnyString) {
  EXPECT_EQ(MustEncode(Encode("a\"<", PingPayload{})), R"({"type":"a\"\u003c","payload":{}})");
}

// 253402300800 is one second past the last second of year 9999. An offset of 24 hours fails too,
// while one minute less, 23:59, passes.
TEST(EncodeTest, FailsOnlyForUnwritableTimes) {
  RequestPayload req;
  req.timestamp = Time{253402300800, 0, 0};  // year 10000
  auto r = Encode(kTypeRequest, req);
  EXPECT_FALSE(r.Ok());
  req.timestamp = Time{0, 0, 24 * 3600};
  EXPECT_FALSE(Encode(kTypeRequest, req).Ok());
  req.timestamp = Time{0, 0, 24 * 3600 - 60};
  EXPECT_TRUE(Encode(kTypeRequest, req).Ok());
}

TEST(EncodeTest, LargeBodyRoundTrips) {
  // 3145729 bytes is one more than a multiple of three, so the Base64 ends in a group with two
  // padding characters.
  std::string body(3 * 1024 * 1024 + 1, '\0');
  // i * 131 alone repeats every 256 bytes; the shifted term changes the pattern every 512, so a
  // misplaced block would show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
  ResponsePayload p;
  p.body = MakeBody(body);
  const std::string text = MustEncode(Encode(kTypeResponse, p));
  Decoded d = Decode(text);
  ASSERT_FALSE(d.error) << d.error.message();
  ResponsePayload back;
  ASSERT_FALSE(DecodePayload(d.message.payload, back));
  ASSERT_TRUE(back.body);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(*back.body == body);
}

// Head + Base64(body) + Tail must be the very text Encode writes, whatever the headers and the
// body (a header named "body" and a value holding "body":"" included).
TEST(EncodeTest, SplitResponseJoinsToTheEncodedText) {
  const struct {
    const char* name;
    Headers headers;
    Body body;
  } cases[] = {
      {"no body", nullptr, nullptr},
      {"empty body", nullptr, MakeBody("")},
      {"one byte", nullptr, MakeBody("a")},
      {"two bytes", nullptr, MakeBody("ab")},
      {"look-alike headers",
       MakeHeaders({{"body", {{"\"body\":\"\""}}}, {"X", {{"\"body\":\"\"", ""}}}}),
       MakeBody(std::string(100000, '\xff'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsePayload p{"id-\"body\":\"\"", 201, c.headers, c.body, 12};
    const support::Result<SplitText> split = EncodeSplit(kTypeResponse, p);
    ASSERT_TRUE(split.Ok());
    EXPECT_EQ(split->body, c.body);
    std::string joined = split->head;
    // Without a body nothing goes between the parts, so head and tail together must already
    // contain the null that Encode writes.
    if (split->body) AppendBase64(joined, *split->body);
    joined += split->tail;
    EXPECT_EQ(joined, MustEncode(Encode(kTypeResponse, p)));
  }
}

}  // namespace
}  // namespace common
