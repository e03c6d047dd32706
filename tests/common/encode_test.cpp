// The exact message texts the client sends to the relay server.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "common/messages.h"

namespace common {
namespace {

std::string MustEncode(const support::Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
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
  EXPECT_EQ(text.size(), 28u);
}

TEST(EncodeTest, Response) {
  ResponsePayload p;
  p.RequestID = "r-1";
  p.StatusCode = 404;
  p.Headers = nullptr;
  p.Body = MakeBody("");
  p.DurationMs = 7;
  EXPECT_EQ(MustEncode(Encode(kTypeResponse, p)),
            R"({"type":"response","payload":{"request_id":"r-1","status_code":404,"headers":null,"body":"","duration_ms":7}})");

  p.StatusCode = 200;
  p.Headers = MakeHeaders({{"Content-Type", {{"text/html"}}},
                           {"Accept", {{"<b>", "a\xff" "b"}}}});
  p.Body = MakeBody("<p>");
  p.DurationMs = -1;
  EXPECT_EQ(MustEncode(Encode(kTypeResponse, p)),
            R"({"type":"response","payload":{"request_id":"r-1","status_code":200,)"
            R"("headers":{"Accept":["\u003cb\u003e","a\ufffdb"],"Content-Type":["text/html"]},)"
            R"("body":"PHA+","duration_ms":-1}})");

  p.Body = nullptr;
  EXPECT_NE(MustEncode(Encode(kTypeResponse, p)).find(R"("body":null)"), std::string::npos);
}

TEST(EncodeTest, ServerSideRecords) {
  EXPECT_EQ(MustEncode(Encode("registered", RegisteredPayload{"s", "https://s.example", "t1"})),
            R"({"type":"registered","payload":{"subdomain":"s","public_url":"https://s.example","tunnel_id":"t1"}})");
  EXPECT_EQ(MustEncode(Encode(kTypeError, ErrorPayload{"bad token"})),
            R"({"type":"error","payload":{"message":"bad token"}})");

  RequestPayload req;
  req.RequestID = "1";
  req.Method = "POST";
  req.Path = "/x?a=1&b=2";
  req.Headers = MakeHeaders({{"A", {{"1"}}}});
  req.Body = MakeBody("abc");
  req.RemoteIP = "10.0.0.1";
  EXPECT_EQ(MustEncode(Encode(kTypeRequest, req)),
            R"({"type":"request","payload":{"request_id":"1","method":"POST","path":"/x?a=1\u0026b=2",)"
            R"("headers":{"A":["1"]},"body":"YWJj","remote_ip":"10.0.0.1","timestamp":null}})");
  req.Timestamp = Time{0, 0, 0};
  EXPECT_NE(MustEncode(Encode(kTypeRequest, req)).find(R"("timestamp":"1970-01-01T00:00:00Z"})"),
            std::string::npos);
}

TEST(EncodeTest, TypeTextIsEscapedLikeAnyString) {
  EXPECT_EQ(MustEncode(Encode("a\"<", PingPayload{})), R"({"type":"a\"\u003c","payload":{}})");
}

TEST(EncodeTest, FailsOnlyForUnwritableTimes) {
  RequestPayload req;
  req.Timestamp = Time{253402300800, 0, 0};  // year 10000
  auto r = Encode(kTypeRequest, req);
  EXPECT_FALSE(r.ok());
  req.Timestamp = Time{0, 0, 24 * 3600};
  EXPECT_FALSE(Encode(kTypeRequest, req).ok());
  req.Timestamp = Time{0, 0, 24 * 3600 - 60};
  EXPECT_TRUE(Encode(kTypeRequest, req).ok());
}

TEST(EncodeTest, LargeBodyRoundTrips) {
  std::string body(3 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
  ResponsePayload p;
  p.Body = MakeBody(body);
  const std::string text = MustEncode(Encode(kTypeResponse, p));
  Decoded d = Decode(text);
  ASSERT_FALSE(d.error) << d.error.message();
  ResponsePayload back;
  ASSERT_FALSE(DecodePayload(d.message.Payload, back));
  ASSERT_TRUE(back.Body);
  EXPECT_TRUE(*back.Body == body);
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
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(split->Body, c.body);
    std::string joined = split->Head;
    if (split->Body) AppendBase64(joined, *split->Body);
    joined += split->Tail;
    EXPECT_EQ(joined, MustEncode(Encode(kTypeResponse, p)));
  }
}

}  // namespace
}  // namespace common
