// The public side of the relay against hostile visitors: raw bytes on 127.0.0.1 sockets, the
// real relay, and a tunnel client of the test's own that records what reaches it.


#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_conn.h"
#include "relay_harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// A relay with one tunnel "app" that echoes each request and keeps what it saw.
class RelayFraming : public ::testing::Test {
 protected:
  explicit RelayFraming(relay::RelayConfig config = testConfig()) : relay_(std::move(config)) {}
  void SetUp() override {
    tunnel_ = loop_.Serve(relay_.port(), "app", [](const common::RequestPayload& r) {
      common::ResponsePayload res = echoResponse(r);
      if (r.Path.starts_with("/status/")) res.StatusCode = std::stoi(r.Path.substr(8));
      common::HeaderMap h = *res.Headers;
      h["X-Resp-Bad"] = std::vector<std::string>{"a\x7f" "b"};
      h["X-Resp-Tab"] = std::vector<std::string>{"a\tb"};
      res.Headers = common::MakeHeaders(std::move(h));
      return Action{res};
    });
    ASSERT_TRUE(tunnel_);
  }
  // Closes the tunnel and returns every request it received.
  std::vector<common::RequestPayload> seen() { return tunnel_.Seen(); }
  std::string host(std::string_view sub = "app") const {
    return std::string(sub) + ".localhost:" + std::to_string(relay_.port());
  }
  std::uint16_t port() const { return relay_.port(); }

  RunningRelay relay_;
  ClientLoop loop_;
  ServingTunnel tunnel_;
};

std::vector<std::string> valuesOf(const common::RequestPayload& r, std::string_view name) {
  if (!r.Headers) return {};
  for (const auto& [n, v] : *r.Headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v ? *v : std::vector<std::string>{};
  return {};
}

TEST_F(RelayFraming, UntrustworthyHeadsGetAnErrorAndTheConnectionEnds) {
  const std::string h = "Host: " + host() + "\r\n";
  // Each is followed on the same connection by a second request that must never be seen.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + h + "\r\n";
  const struct {
    std::string name, head;
    int status;
  } cases[] = {
      {"xchunked", "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked then identity", "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"gzip", "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked on a second line after gzip",
       "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"HTTP/1.0 chunked keep-alive",
       "POST /a HTTP/1.0\r\n" + h + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", 400},
      {"two different Hosts", "GET /a HTTP/1.1\r\nHost: other.localhost\r\n" + h + "\r\n", 400},
      {"control character in a value", "GET /a HTTP/1.1\r\n" + h + "X-Ctl: a\x01z\r\n\r\n", 400},
      {"DEL in a value", "GET /a HTTP/1.1\r\n" + h + "X-Del: a\x7fz\r\n\r\n", 400},
      {"absolute form with user info", "GET http://x@" + host() + "/a HTTP/1.1\r\n" + h + "\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.head + smuggled);
    EXPECT_TRUE(conn.readToEnd()) << c.name << ": connection left open";
    EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(c.status)) << c.name << "\n" << conn.received();
  }
  // Identical Host lines are one host.
  RawConn same(port());
  same.send("GET /same HTTP/1.1\r\n" + h + h + "Connection: close\r\n\r\n");
  EXPECT_TRUE(same.readToEnd());
  EXPECT_THAT(same.statuses(), ::testing::ElementsAre(200));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, "/same");
}

TEST_F(RelayFraming, CloseInAnyConnectionLineEndsTheConnection) {
  RawConn conn(port());
  conn.send("GET /one HTTP/1.1\r\nHost: " + host() + "\r\nConnection: keep-alive\r\nConnection: foo, close\r\n\r\n" +
            "GET /two HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_TRUE(conn.readToEnd());
  EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(200));
  EXPECT_THAT(conn.received(), ::testing::HasSubstr("Connection: close\r\n"));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, "/one");
}

TEST_F(RelayFraming, AbsoluteFormIsRoutedByItsAuthority) {
  RawConn conn(port());
  // The Host line names no tunnel; the target's authority does, and wins.
  conn.send("GET http://" + host() + "/p/q?x=1 HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n" +
            "GET HTTP://" + host() + "?only=query HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" +
            "GET http://" + host("nobody") + "/ HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.readToEnd());
  EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(200, 200, 404));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Path, "/p/q?x=1");
  EXPECT_EQ(valuesOf(requests[0], "Host"), std::vector<std::string>{host()});
  EXPECT_EQ(requests[1].Path, "/?only=query");
}

TEST_F(RelayFraming, TrailersAndControlCharactersNeverReachTheOtherSide) {
  RawConn conn(port());
  conn.send("POST /t HTTP/1.1\r\nHost: " + host() +
            "\r\nTransfer-Encoding: chunked\r\nX-Tab: a\tz\r\n"
            "Connection: close\r\n\r\n"
            "5\r\nhello\r\n0\r\nCookie: session=stolen\r\nHost: evil.localhost\r\nAuthorization: x\r\n\r\n");
  EXPECT_TRUE(conn.readToEnd());
  EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(200));
  // Response side: the tunnel's value with DEL is dropped, the one with a tab kept.
  EXPECT_THAT(conn.received(), ::testing::Not(::testing::HasSubstr("X-Resp-Bad")));
  EXPECT_THAT(conn.received(), ::testing::HasSubstr("X-Resp-Tab: a\tb\r\n"));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const common::RequestPayload& r = requests[0];
  EXPECT_EQ(*r.Body, "hello");
  EXPECT_EQ(valuesOf(r, "Host"), std::vector<std::string>{host()});
  for (const char* gone : {"Cookie", "Authorization"}) EXPECT_THAT(valuesOf(r, gone), IsEmpty()) << gone;
  EXPECT_EQ(valuesOf(r, "X-Tab"), std::vector<std::string>{"a\tz"});
}

// A chunk-size line or trailer block without end: the relay answers once its small buffer is
// full, rather than holding whatever the visitor sends (-max-body notwithstanding).
class RelayBounds : public RelayFraming {
 protected:
  static relay::RelayConfig smallBody() {
    auto c = testConfig();
    c.maxBody = 1024;
    return c;
  }
  RelayBounds() : RelayFraming(smallBody()) {}
};

TEST_F(RelayBounds, EndlessChunkLineOrTrailerIsCutShort) {
  const std::string head = "POST /b HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string name, start, piece;
  } cases[] = {
      {"chunk extension", head + "1;ext=", std::string(65536, 'e')},
      {"trailer block", head + "1\r\na\r\n0\r\n", "X-Trailer: " + std::string(65521, 't') + "\r\n"},
      {"many short trailers", head + "0\r\n", [] {
         std::string s;
         while (s.size() < 65536) s += "X-T: 1\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    RawConn conn(port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.start);
    // Up to 64 MiB are offered; the answer must come long before.
    std::size_t sent = 0;
    while (sent < (64u << 20) && !conn.readable(0ms)) {
      if (!conn.send(c.piece)) break;
      sent += c.piece.size();
    }
    EXPECT_TRUE(conn.readUntil("\r\n\r\n")) << c.name;
    EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(400)) << c.name;
    EXPECT_LT(sent, 32u << 20) << c.name << ": the relay kept reading";
  }
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(RelayFraming, TunnelStatusOutsideTheHttpRangeBecomes502) {
  const struct {
    int sent, answered;
  } cases[] = {{599, 599}, {200, 200}, {600, 502}, {999, 502}, {1000, 502}, {101, 502}, {-1, 502}};
  for (const auto& c : cases) {
    RawConn conn(port());
    conn.send("GET /status/" + std::to_string(c.sent) + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(conn.readToEnd()) << c.sent;
    EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(c.answered)) << c.sent << "\n" << conn.received();
  }
}

TEST_F(RelayFraming, UnknownNameIsAnsweredOnTheHeadAndItsBodyNeverRead) {
  // A large announced body is never sent: the 404 must come on the head alone, and the
  // connection ends since the body would follow.
  RawConn big(port());
  big.send("POST /up HTTP/1.1\r\nHost: " + host("nobody") + "\r\nContent-Length: 47185920\r\n\r\npartial");
  EXPECT_TRUE(big.readToEnd());
  EXPECT_THAT(big.statuses(), ::testing::ElementsAre(404));

  // Expect: 100-continue to a missing name: 404, never 100.
  RawConn expect(port());
  expect.send("PUT /up HTTP/1.1\r\nHost: " + host("nobody") + "\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(expect.readToEnd());
  EXPECT_THAT(expect.statuses(), ::testing::ElementsAre(404));

  // Without a body the connection goes on.
  RawConn bodyless(port());
  bodyless.send("GET / HTTP/1.1\r\nHost: " + host("nobody") + "\r\n\r\nGET /next HTTP/1.1\r\nHost: " + host() +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(bodyless.readToEnd());
  EXPECT_THAT(bodyless.statuses(), ::testing::ElementsAre(404, 200));
}

TEST_F(RelayBounds, ContinueOnlyForALiveTunnelAndALengthWithinTheLimit) {
  RawConn ok(port());
  ok.send("PUT /c HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ok.readUntil("\r\n\r\n"));
  EXPECT_THAT(ok.statuses(), ::testing::ElementsAre(100));
  ok.send("hello");
  EXPECT_TRUE(ok.readToEnd());
  EXPECT_THAT(ok.statuses(), ::testing::ElementsAre(100, 200));

  RawConn tooBig(port());
  tooBig.send("PUT /c HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(tooBig.readToEnd());
  EXPECT_THAT(tooBig.statuses(), ::testing::ElementsAre(413));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].Body, "hello");
  EXPECT_THAT(valuesOf(requests[0], "Expect"), IsEmpty());
}

TEST_F(RelayFraming, ForwardingHeadersAreTheRelaysOwn) {
  RawConn conn(port());
  conn.send("GET /f HTTP/1.1\r\nHost: " + host() +
            "\r\nForwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\nx-forwarded-proto: https\r\n"
            "X-Forwarded-Host: bank.example\r\nX-Forwarded-Port: 443\r\nX-Real-IP: 1.2.3.4\r\nTrue-Client-IP: 1.2.3.4\r\n"
            "X-Kept: yes\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.readToEnd());
  EXPECT_THAT(conn.statuses(), ::testing::ElementsAre(200));
  // A name deeper than one label under the domain reaches no tunnel.
  RawConn deeper(port());
  deeper.send("GET /deep HTTP/1.1\r\nHost: evil." + host() + "\r\n\r\n");
  EXPECT_TRUE(deeper.readUntil("\r\n\r\n"));
  EXPECT_THAT(deeper.statuses(), ::testing::ElementsAre(404));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  const common::RequestPayload& r = requests[0];
  EXPECT_EQ(valuesOf(r, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(valuesOf(r, "X-Forwarded-Proto"), std::vector<std::string>{"http"});
  EXPECT_EQ(valuesOf(r, "X-Forwarded-Host"), std::vector<std::string>{host()});
  for (const char* gone : {"Forwarded", "X-Forwarded-Port", "X-Real-IP", "True-Client-IP"})
    EXPECT_THAT(valuesOf(r, gone), IsEmpty()) << gone;
  EXPECT_EQ(valuesOf(r, "X-Kept"), std::vector<std::string>{"yes"});
  // Only the relay's lines: no visitor's value under any spelling of the name.
  int forwardedLines = 0;
  for (const auto& [name, values] : *r.Headers)
    if (name.size() > 12 && (name.starts_with("X-Forwarded-") || name.starts_with("x-forwarded-"))) ++forwardedLines;
  EXPECT_EQ(forwardedLines, 3);
}

}  // namespace
}  // namespace relaytest
