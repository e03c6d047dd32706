// What comes back: the final response's head alone, canonical names, gzip decoded only when the
// forwarder asked for it, the 50 MiB cut, and bodies ended early by the upstream or the time-out.
#include <gtest/gtest.h>

#include <zlib.h>

#include "harness.h"
#include "testing/upstream_server.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

// Runs exchanges against a local server and checks what the caller gets back and what the
// inspector event records. Handlers either describe a reply or give its raw bytes, which allows
// interim heads and bodies that stop short. When a body fails after its head has arrived, the two
// views differ: the caller gets a 502 without headers, while the event still holds the part that
// was received. The limit is 50 * 1024 * 1024 bytes and applies to the body as received and as
// decoded.
constexpr std::size_t kLimit = 52428800;

// Compresses in a single deflate call. That works because the output buffer is sized by
// deflateBound, which gives the largest size the result can have.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  // zlib may declare its input pointer as non-const although it only reads from it, hence the
  // cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer from the upper bound down to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ForwardResponse, GzipIsDecodedOnlyWhenTheForwarderAskedForIt) {
  const std::string plain = "hello, compressed world " + std::string(5000, 'z');
  const std::string packed = Gzip(plain);
  UpstreamServer upstream([&](const RawRequest& req) {
    // "/br" sends the same gzip bytes under the label "br", so a forwarder that looked at the
    // content instead of the header would wrongly decode them.
    Reply reply{200, {{"Content-Encoding", req.target == "/br" ? "br" : "gzip"}, {"X-Kept", "1"}}, packed};
    if (req.target == "/chunked") reply.headers.emplace_back("Transfer-Encoding", "chunked");
    return reply;
  });
  Harness h(OneRule("/", upstream.Port()));
  struct Case {
    const char* name;
    std::string path;
    common::HeaderMap headers;
    bool decoded;
    std::string wantEncoding;
  };
  const std::vector<Case> cases = {
      {"offered by the forwarder", "/gz", {}, true, ""},
      {"offered by the forwarder, chunked", "/chunked", {}, true, ""},
      {"asked for by the caller", "/gz", {{"accept-encoding", {{"gzip"}}}}, false, "gzip"},
      {"another encoding than the offered one", "/br", {}, false, "br"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardResult r = h.Forward(Request("GET", c.path, c.headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(BodyOf(r) == (c.decoded ? plain : packed));
    EXPECT_EQ(ValuesOf(r.headers, "X-Kept"), std::vector<std::string>{"1"});
    if (c.decoded) {
      // Both headers describe the compressed bytes. Left in place, they would make the client
      // decode plain text or expect the wrong length.
      EXPECT_EQ(r.headers->count("Content-Encoding"), 0u);
      EXPECT_EQ(r.headers->count("Content-Length"), 0u);
    } else {
      EXPECT_EQ(ValuesOf(r.headers, "Content-Encoding"), std::vector<std::string>{c.wantEncoding});
    }
    EXPECT_EQ(*h.events.back().resBody, BodyOf(r));
  }
}

TEST(ForwardResponse, CorruptGzipIsAnUpstreamFailureNotACutAnswer) {
  const std::string plain(200000, 'q');
  std::string packed = Gzip(plain);
  // Keeps the first half of the stream, so decoding starts well, and then adds bytes that break
  // it. The failure therefore comes after some output has been produced.
  packed.resize(packed.size() / 2);
  packed += std::string(64, '\xff');
  UpstreamServer upstream([&](const RawRequest&) { return Reply{200, {{"Content-Encoding", "gzip"}}, packed}; });
  Harness h(OneRule("/", upstream.Port()));
  ForwardResult r = h.Forward(Request("GET", "/"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers, nullptr);
  EXPECT_EQ(BodyOf(r), "upstream: invalid gzip body");
  // The upstream did answer: the inspector sees what decoded before the damage.
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_LT(h.events[0].resBody->size(), plain.size());
  EXPECT_TRUE(plain.starts_with(*h.events[0].resBody));
}

TEST(ForwardResponse, BodiesOver50MiBAreRefusedNeverCut) {
  // 262144 bytes over the limit, 52690944 in all.
  const std::string big(kLimit + (256u << 10), 'b');
  UpstreamServer upstream([&](const RawRequest& req) {
    if (req.target == "/small") return Reply{200, {}, "small"};
    return Reply{201, {{"X-Big", "yes"}}, big};
  });
  Harness h(OneRule("/", upstream.Port()));
  ForwardResult r = h.Forward(Request("GET", "/big"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers, nullptr);
  EXPECT_EQ(BodyOf(r), "upstream: the response body is larger than 52428800 bytes");
  ASSERT_EQ(h.events.size(), 1u);
  // The event keeps the upstream's own 201, although the caller was given a 502.
  EXPECT_EQ(h.events[0].statusCode, 201);
  EXPECT_LE(h.events[0].resBody->size(), kLimit);
  // The oversized exchange gave its connection up, and the next exchange still works.
  EXPECT_EQ(BodyOf(h.Forward(Request("GET", "/small"))), "small");
}

TEST(ForwardResponse, DecodedBodiesOver50MiBAreRefused) {
  // A run of one repeated letter shrinks to a small fraction of its size, so the bytes on the wire
  // stay far below the limit. Only a count of the decoded bytes can refuse this body.
  const std::string packed = Gzip(std::string(kLimit + (256u << 10), 'g'));
  UpstreamServer upstream([&](const RawRequest&) { return Reply{200, {{"Content-Encoding", "gzip"}}, packed}; });
  Harness h(OneRule("/", upstream.Port()));
  ForwardResult r = h.Forward(Request("GET", "/gz"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(BodyOf(r), "upstream: the response body is larger than 52428800 bytes");
}

// Guards the boundary: a body of exactly 52428800 bytes is accepted, so the limit check must
// refuse only what is larger.
TEST(ForwardResponse, ExactlyTheLimitStillPasses) {
  const std::string body(kLimit, 'x');
  UpstreamServer upstream([&](const RawRequest&) { return Reply{200, {}, body}; });
  Harness h(OneRule("/", upstream.Port()));
  ForwardResult r = h.Forward(Request("GET", "/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyOf(r).size(), kLimit);
}

TEST(ForwardResponse, BodyEndedEarlyOrUnfinishedIsAnUpstreamFailure) {
  UpstreamServer upstream([](const RawRequest& req) {
    Reply reply;
    // The head promises 100 bytes, but "only-this" delivers 9.
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Part: 1\r\n\r\nonly-this";
    reply.holdOpen = req.target == "/stall";  // else closed right after the partial body
    return reply;
  });
  client::forwarder::ProxyOptions options;
  options.timeout = std::chrono::milliseconds(400);
  Harness h(OneRule("/", upstream.Port()), options);
  for (const char* path : {"/closed", "/stall"}) {
    SCOPED_TRACE(path);
    const auto began = std::chrono::steady_clock::now();
    ForwardResult r = h.Forward(Request("GET", path));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.headers, nullptr);
    if (std::string(path) == "/stall") {
      // The deadline ended the body; the duration stops at the head and excludes that wait.
      EXPECT_EQ(BodyOf(r), "upstream: timed out after 400 ms before the body ended");
      // Slightly below the 400 ms time-out to allow for timer differences. The duration checked
      // next must stay well under it, because the head arrives long before the deadline.
      EXPECT_GE(elapsed, std::chrono::milliseconds(350));
      EXPECT_LT(r.durationMs, 300);
    } else {
      EXPECT_EQ(BodyOf(r), "upstream: the upstream ended the body early (partial message)");
    }
  }
  ASSERT_EQ(h.events.size(), 2u);
  // The second event belongs to "/stall", the second path in the loop, and holds the 9 bytes that
  // came before the deadline.
  EXPECT_EQ(*h.events[1].resBody, "only-this");
}

TEST(ForwardResponse, OnlyTheFinalHeadCountsAndNamesAreCanonical) {
  UpstreamServer upstream([](const RawRequest&) {
    Reply reply;
    // An interim 100 head comes before the final one. Its X-Interim must leave no trace, and its
    // status must not be taken for the answer.
    reply.raw =
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 203 Fine\r\nx-lower-case: v\r\nX-DUP: 1\r\nx-dup: 2\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
        "Content-Length: 2\r\n\r\nok";
    return reply;
  });
  Harness h(OneRule("/", upstream.Port()));
  ForwardResult r = h.Forward(Request("POST", "/", {}, "x"));
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(BodyOf(r), "ok");
  // The whole map is compared, so an extra header fails the test too. "X-DUP" and "x-dup" merge
  // under one name, with their values in the order received.
  const common::HeaderMap want = {
      {"Content-Length", {{"2"}}},
      {"Set-Cookie", {{"a=1", "b=2"}}},
      {"X-Dup", {{"1", "2"}}},
      {"X-Lower-Case", {{"v"}}},
  };
  ASSERT_NE(r.headers, nullptr);
  EXPECT_EQ(*r.headers, want);
}

// A header the upstream's Connection names is of its hop alone: it never reaches the client, in
// whatever case and list form it is named.
TEST(ForwardResponse, HeadersTheConnectionNamesStayWithTheUpstream) {
  const struct {
    const char* name;
    std::string fields;
    std::vector<std::string> kept;
  } cases[] = {
      {"one name", "Connection: X-Secret\r\nX-Secret: 1\r\nX-Open: 2\r\n", {"X-Open"}},
      {"a list, other case, two lines", "Connection: x-secret , X-Other\r\nConnection: x-third\r\nX-Secret: 1\r\n"
       "X-Other: 2\r\nX-Third: 3\r\nX-Open: 4\r\n", {"X-Open"}},
      {"nothing named", "X-Secret: 1\r\n", {"X-Secret"}},
  };
  for (const auto& c : cases) {
    // The handler refers to the current row. The server is created inside the loop and ends with
    // the iteration, so that reference stays valid.
    UpstreamServer upstream([&c](const RawRequest&) {
      Reply reply;
      reply.raw = "HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: 2\r\n\r\nok";
      return reply;
    });
    Harness h(OneRule("/", upstream.Port()));
    ForwardResult r = h.Forward(Request("GET", "/", {}, ""));
    EXPECT_EQ(r.status, 200) << c.name;
    ASSERT_NE(r.headers, nullptr) << c.name;
    // Only names beginning with "X-" are collected, which leaves Content-Length out of the
    // comparison.
    std::vector<std::string> seen;
    for (const auto& [name, values] : *r.headers)
      if (name.starts_with("X-")) seen.push_back(name);
    EXPECT_EQ(seen, c.kept) << c.name;
  }
}

TEST(ForwardResponse, EmptyBodiesAndHead) {
  UpstreamServer upstream([](const RawRequest& req) {
    // A HEAD answer states the length a GET would have, without sending a body. The missing 1234
    // bytes must not count as a body that ended early.
    if (req.method == "HEAD") return Reply{200, {{"Content-Length", "1234"}}, ""};
    return Reply{204, {}, ""};
  });
  Harness h(OneRule("/", upstream.Port()));
  ForwardResult head = h.Forward(Request("HEAD", "/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(BodyOf(head), "");
  EXPECT_EQ(ValuesOf(head.headers, "Content-Length"), std::vector<std::string>{"1234"});
  ForwardResult empty = h.Forward(Request("DELETE", "/"));
  EXPECT_EQ(empty.status, 204);
  // An empty body is still a body object and not a null pointer, so callers can read it without a
  // special case.
  ASSERT_NE(empty.body, nullptr);
  EXPECT_EQ(*empty.body, "");
  // Answers without content are answers all the same, and each one is recorded.
  EXPECT_EQ(h.events.size(), 2u);
}

}  // namespace
}  // namespace forwarder_test
