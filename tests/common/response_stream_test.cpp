// The streamed reading of a "response": every message gives the same events however it is cut
// into pieces, and an answer is whole only when its text and its Base64 were.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/messages.h"
#include "common/response_stream.h"

namespace common {
namespace {

// Drives ResponseStream with response texts cut into pieces and checks the calls that reach its
// sink. Splits makes the cut positions, Read feeds the pieces and ends with Finish or Abort, and
// RecordingSink gathers what it is told in a Seen. An accepted answer reports the request id, then
// the head, then body bytes as they arrive, and last its end; refusing the id means no further
// calls. The end can be a failure after the body has been passed on, so a receiver must not take
// the body as complete before it.
enum class End { kNone, kWhole, kFailed };

// What a sink saw, in a form two runs can be compared by.
struct Seen {
  std::string id;
  bool head = false;
  std::int64_t status = 0;
  std::string headerDump;
  bool bodyNull = false;
  std::string body;
  // kNone means OnEnd was not called, which is the expected outcome for a refused id and for texts
  // that are no response.
  End end = End::kNone;
  // Must stay 0, as OnEnd has to be the last call.
  int callsAfterEnd = 0;

  bool operator==(const Seen&) const = default;
};

class RecordingSink : public ResponseSink {
 public:
  explicit RecordingSink(std::string known) : known_(std::move(known)) {}
  // Returning false turns the answer down: for t-9 the tests expect neither a head nor an end
  // after it.
  bool OnRequestId(std::string_view id) override {
    Note();
    seen.id = std::string(id);
    return id == known_;
  }
  bool OnHead(std::int64_t status, Headers headers, bool bodyNull) override {
    Note();
    seen.head = true;
    seen.status = status;
    seen.bodyNull = bodyNull;
    if (headers)
      for (const auto& [name, values] : *headers) {
        seen.headerDump += name + "=";
        if (values)
          for (const auto& v : *values) seen.headerDump += v + ";";
      }
    return true;
  }
  bool OnBody(std::string_view bytes) override {
    Note();
    seen.body += bytes;
    return true;
  }
  void OnEnd(bool whole, std::string_view) override {
    Note();
    seen.end = whole ? End::kWhole : End::kFailed;
  }
  Seen seen;

 private:
  // Each callback calls this first. OnEnd does so before it stores the outcome, so the first OnEnd
  // is not counted but a second one is.
  void Note() {
    if (seen.end != End::kNone) ++seen.callsAfterEnd;
  }
  std::string known_;
};

// Cut positions have to rise and stay within the text. For 8 bytes, cuts 3 and 5 feed bytes 0 to
// 2, 3 to 4 and 5 to 7; with no cuts the final Feed passes everything at once.
Seen Read(const std::string& text, const std::vector<std::size_t>& cuts, bool finish = true) {
  RecordingSink sink("t-1");
  ResponseStream reader(sink);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    reader.Feed(std::string_view(text).substr(at, cut - at));
    at = cut;
  }
  reader.Feed(std::string_view(text).substr(at));
  if (finish) reader.Finish();
  else reader.Abort("gone");
  return sink.seen;
}

// The same text whole, a byte at a time, and in random pieces.
std::vector<std::vector<std::size_t>> Splits(std::size_t size) {
  // Starts with one empty list of cuts, which stands for the text in one piece; with the bytewise
  // list and 20 random ones there are 22 runs per text.
  std::vector<std::vector<std::size_t>> splits{{}};
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i < size; ++i) bytewise.push_back(i);
  splits.push_back(bytewise);
  // The fixed seed gives the same cuts for a size on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (size > 0) {
      at += 1 + random() % 97;
      if (at >= size) break;
      cuts.push_back(at);
    }
    splits.push_back(cuts);
  }
  return splits;
}

std::string Bytes(std::size_t n) {
  std::string out(n, '\0');
  // The i / 7 term breaks the 256-byte period of i * 131, so a lost or doubled block of that size
  // would show.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return out;
}

std::string B64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string Ours(std::string_view id, std::string_view body) {
  ResponsePayload p;
  p.requestId = std::string(id);
  p.statusCode = 201;
  p.headers = MakeHeaders({{"Content-Type", std::vector<std::string>{"application/octet-stream"}},
                           {"X-Two", std::vector<std::string>{"a", "b"}}});
  p.body = MakeBody(std::string(body));
  p.durationMs = 12;
  return Encode(kTypeResponse, p).value();
}

// The type has to stand ahead of the payload: the row with the payload first expects no calls at
// all.
std::string Wrap(std::string_view payload) { return R"({"type":"response","payload":)" + std::string(payload) + "}"; }

struct Case {
  const char* name;
  std::string text;
  // Its body is compared only for a whole answer; otherwise the bytes received are checked as a
  // prefix of the common body.
  Seen want;
};

TEST(ResponseStream, SameEventsInEverySplit) {
  const std::string body = Bytes(3000);
  const std::string b64 = B64(body);
  const std::string kOurHeaders = "Content-Type=application/octet-stream;X-Two=a;b;";
  std::string escaped;  // every '/' written as "\/", a line break every 76 characters
  // JSON turns each \/ back into / and each \n into a real line break, which Base64 decoding then
  // skips, so the body must come out unchanged.
  for (std::size_t i = 0; i < b64.size(); ++i) {
    if (i > 0 && i % 76 == 0) escaped += "\\n";
    escaped += b64[i] == '/' ? std::string("\\/") : std::string(1, b64[i]);
  }
  std::string badMiddle = b64;
  badMiddle[b64.size() / 2] = '*';
  const std::string badStart = "!" + b64.substr(1);
  const std::string badEnd = b64.substr(0, b64.size() - 1);  // an incomplete last group
  const std::string ours = Ours("t-1", body);
  const std::string hugeHeaders =
      R"({"x":[")" + std::string(ResponseStream::kHeadersLimit, 'h') + R"("]})";

  // A quoted status leaves 0 and the answer still ends whole, while headers or a body of the wrong
  // type fail it before the head. A body ahead of the request id fails too, with no bytes passed
  // on. Text after the message fails the answer although its bytes were delivered, so whole is
  // settled only at the end. B64 of 2999 bytes ends in one =, which makes the QUFB after it
  // invalid.
  const Case cases[] = {
      {"ours", ours, {"t-1", true, 201, kOurHeaders, false, body, End::kWhole}},
      {"members reordered, names in other case, white space",
       Wrap(R"( { "duration_ms" : 3 , "Status_Code" : 200 , "headers" : {"A":["1"]} , "REQUEST_ID" : "t-1" ,)"
            R"( "body" : ")" + b64 + "\" } ") + "\n",
       {"t-1", true, 200, "A=1;", false, body, End::kWhole}},
      {"escapes inside the Base64", Wrap(R"({"request_id":"t-1","status_code":200,"body":")" + escaped + "\"}"),
       {"t-1", true, 200, "", false, body, End::kWhole}},
      {"a \\u escape for a Base64 character", Wrap(R"({"request_id":"t-1","status_code":200,"body":"\u0041QID"})"),
       {"t-1", true, 200, "", false, std::string("\x01\x02\x03"), End::kWhole}},
      {"unknown members with brackets and quotes in strings",
       R"({"x":{"y":["}","\"]",{"z":null}],"w":-1.5e3},"type":"response","payload":{"request_id":"t-1",)"
       R"("junk":[[],{"a":"\\"}],"status_code":200,"body":")" +
           b64 + R"(","more":{"body":"!!"}},"after":true})",
       {"t-1", true, 200, "", false, body, End::kWhole}},
      {"empty body", Wrap(R"({"request_id":"t-1","status_code":204,"headers":null,"body":""})"),
       {"t-1", true, 204, "", false, "", End::kWhole}},
      {"null body", Wrap(R"({"request_id":"t-1","status_code":200,"body":null,"duration_ms":1})"),
       {"t-1", true, 200, "", true, "", End::kWhole}},
      {"no body member", Wrap(R"({"request_id":"t-1","status_code":304})"),
       {"t-1", true, 304, "", true, "", End::kWhole}},
      {"invalid Base64 at the start", Wrap(R"({"request_id":"t-1","status_code":200,"body":")" + badStart + "\"}"),
       {"t-1", true, 200, "", false, "", End::kFailed}},
      {"padding followed by more", Wrap(R"({"request_id":"t-1","status_code":200,"body":")" + B64(body.substr(0, 2999)) + "QUFB\"}"),
       {"t-1", true, 200, "", false, "", End::kFailed}},
      {"a JSON escape that is no Base64", Wrap(R"({"request_id":"t-1","status_code":200,"body":")" + b64.substr(0, 400) + "\\t" + b64.substr(400) + "\"}"),
       {"t-1", true, 200, "", false, "", End::kFailed}},
      {"body before the request id", Wrap(R"({"status_code":200,"body":")" + b64 + R"(","request_id":"t-1"})"),
       {"t-1", false, 0, "", false, "", End::kFailed}},
      {"body of the wrong type", Wrap(R"({"request_id":"t-1","status_code":200,"body":[1]})"),
       {"t-1", false, 0, "", false, "", End::kFailed}},
      {"headers beyond the bound", Wrap(R"({"request_id":"t-1","status_code":200,"headers":)" + hugeHeaders +
                                        R"(,"body":")" + b64 + "\"}"),
       {"t-1", false, 0, "", false, "", End::kFailed}},
      {"headers of the wrong shape", Wrap(R"({"request_id":"t-1","headers":{"A":"1"},"body":""})"),
       {"t-1", false, 0, "", false, "", End::kFailed}},
      {"a status that is no whole number", Wrap(R"({"request_id":"t-1","status_code":"200","body":""})"),
       {"t-1", true, 0, "", false, "", End::kWhole}},
      {"an id nobody waits for", Ours("t-9", body), {"t-9", false, 0, "", false, "", End::kNone}},
      {"not a response", R"({"type":"ping","payload":{"request_id":"t-1","body":""}})", {}},
      {"payload before type", R"({"payload":{"request_id":"t-1","body":""},"type":"response"})", {}},
      {"not an object", R"(["response"])", {}},
      {"garbage after the message", ours + "x", {"t-1", true, 201, kOurHeaders, false, body, End::kFailed}},
      {"a second message after the first", ours + ours, {"t-1", true, 201, kOurHeaders, false, body, End::kFailed}},
  };
  for (const Case& c : cases) {
    for (const auto& cuts : Splits(c.text.size())) {
      const Seen got = Read(c.text, cuts);
      SCOPED_TRACE(::testing::Message() << c.name << " in " << cuts.size() + 1 << " pieces");
      EXPECT_EQ(got.id, c.want.id);
      EXPECT_EQ(got.head, c.want.head);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.headerDump, c.want.headerDump);
      EXPECT_EQ(got.bodyNull, c.want.bodyNull);
      EXPECT_EQ(got.end, c.want.end);
      EXPECT_EQ(got.callsAfterEnd, 0);
      if (c.want.end == End::kWhole) {
        EXPECT_EQ(got.body, c.want.body);
      } else {
        // A failed answer may have passed on a correct prefix, never anything else.
        EXPECT_EQ(got.body, body.substr(0, got.body.size())) << "only a true prefix may have been passed on";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Invalid Base64 in the middle or at the end fails the answer after a true prefix was delivered.
TEST(ResponseStream, BadBase64LateDeliversOnlyATruePrefix) {
  const std::string body = Bytes(60000);
  std::string b64 = B64(body);
  // 60000 bytes give 80000 characters without padding, so the bad places are 40000 and 79998, the
  // second inside the last group of four.
  for (const std::size_t bad : {b64.size() / 2, b64.size() - 2}) {
    std::string broken = b64;
    broken[bad] = '.';
    const std::string text = Wrap(R"({"request_id":"t-1","status_code":200,"body":")" + broken + "\"}");
    for (const auto& cuts : Splits(text.size())) {
      const Seen got = Read(text, cuts);
      EXPECT_EQ(got.end, End::kFailed) << bad;
      EXPECT_LT(got.body.size(), body.size());
      EXPECT_EQ(got.body, body.substr(0, got.body.size()));
    }
  }
  // Cut short: the final group lacks a character.
  const std::string text = Wrap(R"({"request_id":"t-1","status_code":200,"body":")" + b64.substr(0, b64.size() - 1) + "\"}");
  EXPECT_EQ(Read(text, {}).end, End::kFailed);
}

TEST(ResponseStream, TruncatedMessageFailsTheAnswer) {
  const std::string body = Bytes(5000);
  const std::string ours = Ours("t-1", body);
  // Ended by the message's end at every point, and by the connection's.
  for (std::size_t size = 0; size < ours.size(); size += 97) {
    const Seen got = Read(ours.substr(0, size), {size / 3});
    EXPECT_NE(got.end, End::kWhole) << size;
    EXPECT_EQ(got.body, body.substr(0, got.body.size())) << size;
    // A cut before the id was read leaves the sink with no answer to fail; once the id was
    // reported, the end must be reported as a failure.
    if (got.id == "t-1") {
      EXPECT_EQ(got.end, End::kFailed) << size;
    }
  }
  // Each byte of a complete answer arrived, yet Abort in place of Finish still fails it.
  EXPECT_EQ(Read(ours, {}, /*finish=*/false).end, End::kFailed);
}

// The body reaches the sink as it arrives: a piece of the text gives its bytes at once.
TEST(ResponseStream, BodyDeliveredPieceByPiece) {
  const std::string body = Bytes(300000);
  const std::string ours = Ours("t-1", body);
  RecordingSink sink("t-1");
  ResponseStream reader(sink);
  const std::size_t piece = 64 * 1024;
  // 8 is the length of "body":" itself, so this is the index of the first Base64 character, 149
  // here.
  const std::size_t bodyStart = ours.find("\"body\":\"") + 8;
  std::size_t fed = 0;
  // After the first 65536 bytes, 65387 belong to the Base64, which makes 16346 whole groups and
  // 49038 body bytes. What remains after the last full piece goes to the Feed below the loop.
  while (fed + piece < ours.size()) {
    reader.Feed(std::string_view(ours).substr(fed, piece));
    fed += piece;
    // Every whole group of four that came so far is decoded and passed on.
    EXPECT_EQ(sink.seen.body.size(), (fed - bodyStart) / 4 * 3);
  }
  reader.Feed(std::string_view(ours).substr(fed));
  reader.Finish();
  EXPECT_EQ(sink.seen.end, End::kWhole);
  EXPECT_EQ(sink.seen.body, body);
}

}  // namespace
}  // namespace common
