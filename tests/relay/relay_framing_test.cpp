// The public side of the relay against hostile visitors: raw bytes on 127.0.0.1 sockets, the
// real relay, and a tunnel client of the test's own that records what reaches it.


#include <chrono>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/request_log.h"
#include "h2_peer.h"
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
  // The relay is already running when this constructor returns, before SetUp registers the tunnel.
  // A derived fixture changes the relay by passing its own config here; a change made in SetUp
  // would come too late.
  explicit RelayFraming(relay::RelayConfig config = TestConfig()) : relay_(std::move(config)) {}
  // The handler starts from the plain echo and adds what single tests need: a status taken from
  // the path and two extra response headers. It runs on the loop's thread, not the test's, so it
  // touches nothing but its own locals.
  void SetUp() override {
    tunnel_ = loop_.Serve(relay_.Port(), "app", [](const common::RequestPayload& r) {
      common::ResponsePayload res = EchoResponse(r);
      // The prefix "/status/" is 8 characters long, so "/status/599" leaves "599" and "/status/-1"
      // leaves "-1". std::stoi throws on text that does not begin with a number, so tests must put
      // digits there.
      if (r.path.starts_with("/status/")) res.statusCode = std::stoi(r.path.substr(8));
      common::HeaderMap h = *res.headers;
      // The literal is split in two because a hex escape takes every hex digit that follows:
      // written as one, "\x7fb" would be a single escape instead of DEL and then 'b'.
      h["X-Resp-Bad"] = std::vector<std::string>{"a\x7f" "b"};
      h["X-Resp-Tab"] = std::vector<std::string>{"a\tb"};
      res.headers = common::MakeHeaders(std::move(h));
      return Action{res};
    });
    ASSERT_TRUE(tunnel_);
  }
  // Closes the tunnel and returns every request it received.
  std::vector<common::RequestPayload> Seen() { return tunnel_.Seen(); }
  std::string Host(std::string_view sub = "app") const {
    return std::string(sub) + ".localhost:" + std::to_string(relay_.Port());
  }
  std::uint16_t Port() const { return relay_.Port(); }

  // Members are built in this order and destroyed in reverse. The relay therefore stands before
  // the loop connects to it, and the loop with its tunnels is gone before the relay stops.
  RunningRelay relay_;
  ClientLoop loop_;
  ServingTunnel tunnel_;
};

// Looks a name up without regard to case, while the map keeps each spelling as its own key. The
// first key that matches decides, so a second spelling of the same name goes unnoticed here; tests
// that care walk the whole map. Missing headers, a missing name and a null value list all give an
// empty vector.
std::vector<std::string> ValuesOf(const common::RequestPayload& r, std::string_view name) {
  if (!r.headers) return {};
  for (const auto& [n, v] : *r.headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values other than EOF, which a plain char holds
          // for bytes from 0x80 up where char is signed; hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v ? *v : std::vector<std::string>{};
  return {};
}

// Each case checks three things: the first head gets its error, the connection ends, and the
// request behind it gets no answer. A relay that read on after a doubtful head would show a second
// status.
TEST_F(RelayFraming, UntrustworthyHeadsGetAnErrorAndTheConnectionEnds) {
  const std::string h = "Host: " + Host() + "\r\n";
  // Each is followed on the same connection by a second request that must never be seen.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + h + "\r\n";
  // Most cases leave open where the body ends or which host is meant. In the HTTP/1.0 case the
  // chunked body itself is well formed, so the refusal rests on the version together with
  // Transfer-Encoding.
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
      {"two identical Hosts", "GET /a HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"a path after the Host's port", "GET /a HTTP/1.1\r\nHost: " + Host() + "/x\r\n\r\n", 400},
      {"user info in the Host", "GET /a HTTP/1.1\r\nHost: x@" + Host() + "\r\n\r\n", 400},
      {"a port that is no number", "GET /a HTTP/1.1\r\nHost: " + Host() + "x\r\n\r\n", 400},
      {"an unclosed IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"absolute form with a path in the port", "GET http://" + Host() + "x/a HTTP/1.1\r\n" + h + "\r\n", 400},
      {"control character in a value", "GET /a HTTP/1.1\r\n" + h + "X-Ctl: a\x01z\r\n\r\n", 400},
      {"DEL in a value", "GET /a HTTP/1.1\r\n" + h + "X-Del: a\x7fz\r\n\r\n", 400},
      {"absolute form with user info", "GET http://x@" + Host() + "/a HTTP/1.1\r\n" + h + "\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Connected());
    // Head and follow-up go out in one call, so the second request may already be in the relay's
    // buffer when it refuses the first. Sending them apart would test less.
    conn.Send(c.head + smuggled);
    EXPECT_TRUE(conn.ReadToEnd()) << c.name << ": connection left open";
    EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(c.status)) << c.name << "\n" << conn.Received();
  }
  // Seen() hangs up the tunnel and can be called once per test, so it comes after the last case
  // and covers all of them together.
  EXPECT_THAT(Seen(), IsEmpty());
}

// The first Connection line asks for keep-alive; the second has "close" as the later of two
// tokens. A relay that read just the first line, or compared the whole value with "close", would
// go on to answer /two.
TEST_F(RelayFraming, CloseInAnyConnectionLineEndsTheConnection) {
  RawConn conn(Port());
  conn.Send("GET /one HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: keep-alive\r\nConnection: foo, close\r\n\r\n" +
            "GET /two HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_TRUE(conn.ReadToEnd());
  EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(200));
  EXPECT_THAT(conn.Received(), ::testing::HasSubstr("Connection: close\r\n"));
  const auto requests = Seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/one");
}

// Three requests share one connection: a foreign Host line overruled by the target, an upper-case
// scheme with a query but no path, and a target naming no tunnel although the Host line does. The
// last gives the 404, and its "Connection: close" lets ReadToEnd finish.
TEST_F(RelayFraming, AbsoluteFormIsRoutedByItsAuthority) {
  RawConn conn(Port());
  // The Host line names no tunnel; the target's authority does, and wins.
  conn.Send("GET http://" + Host() + "/p/q?x=1 HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n" +
            "GET HTTP://" + Host() + "?only=query HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n" +
            "GET http://" + Host("nobody") + "/ HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.ReadToEnd());
  EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(200, 200, 404));
  const auto requests = Seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/p/q?x=1");
  // The app gets the authority from the target as its Host, not the "nobody.localhost" the visitor
  // sent.
  EXPECT_EQ(ValuesOf(requests[0], "Host"), std::vector<std::string>{Host()});
  // The target had no path before the '?', so the relay supplies the "/" that an origin-form path
  // must begin with.
  EXPECT_EQ(requests[1].path, "/?only=query");
}

// One exchange covers both directions: the request carries three trailer fields and a tab in a
// header value, and the fixture's handler adds the two X-Resp headers to the answer.
TEST_F(RelayFraming, TrailersAndControlCharactersNeverReachTheOtherSide) {
  RawConn conn(Port());
  conn.Send("POST /t HTTP/1.1\r\nHost: " + Host() +
            "\r\nTransfer-Encoding: chunked\r\nX-Tab: a\tz\r\n"
            "Connection: close\r\n\r\n"
            "5\r\nhello\r\n0\r\nCookie: session=stolen\r\nHost: evil.localhost\r\nAuthorization: x\r\n\r\n");
  EXPECT_TRUE(conn.ReadToEnd());
  EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(200));
  // Response side: the tunnel's value with DEL is dropped, the one with a tab kept.
  EXPECT_THAT(conn.Received(), ::testing::Not(::testing::HasSubstr("X-Resp-Bad")));
  EXPECT_THAT(conn.Received(), ::testing::HasSubstr("X-Resp-Tab: a\tb\r\n"));
  const auto requests = Seen();
  ASSERT_EQ(requests.size(), 1u);
  const common::RequestPayload& r = requests[0];
  EXPECT_EQ(*r.body, "hello");
  // Still the Host from the head: the trailer's "evil.localhost" neither replaces it nor is added
  // as a second value.
  EXPECT_EQ(ValuesOf(r, "Host"), std::vector<std::string>{Host()});
  for (const char* gone : {"Cookie", "Authorization"}) EXPECT_THAT(ValuesOf(r, gone), IsEmpty()) << gone;
  EXPECT_EQ(ValuesOf(r, "X-Tab"), std::vector<std::string>{"a\tz"});
}

// A chunk-size line or trailer block without end: the relay answers once its small buffer is
// full, rather than holding whatever the visitor sends (-max-body notwithstanding).
class RelayBounds : public RelayFraming {
 protected:
  // Static because it runs while the base class's constructor argument is being built, when no
  // object exists yet. The limit of 1024 bytes also lets a length of 1025 be tested as the first
  // one too large.
  static relay::RelayConfig SmallBody() {
    auto c = TestConfig();
    c.maxBody = 1024;
    return c;
  }
  RelayBounds() : RelayFraming(SmallBody()) {}
};

// The body data stays far below maxBody in each case, at most one byte, so that limit cannot be
// what stops the relay. What grows is the framing around the data.
TEST_F(RelayBounds, EndlessChunkLineOrTrailerIsCutShort) {
  const std::string head = "POST /b HTTP/1.1\r\nHost: " + Host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Start opens a construct and piece is repeated to keep it open: an extension that never reaches
  // its line end, or trailer lines never followed by the blank line that would end the block. A
  // piece is about 64 KiB, so 64 MiB takes some 1024 of them.
  const struct {
    std::string name, start, piece;
  } cases[] = {
      {"chunk extension", head + "1;ext=", std::string(65536, 'e')},
      {"trailer block", head + "1\r\na\r\n0\r\n", "X-Trailer: " + std::string(65521, 't') + "\r\n"},
      {"many short trailers", head + "0\r\n", [] {
         // "X-T: 1\r\n" is 8 bytes, so the loop stops at 8192 lines, exactly 65536 bytes. Here no
         // single line is long; the total has to trigger the refusal.
         std::string s;
         while (s.size() < 65536) s += "X-T: 1\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    RawConn conn(Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.start);
    // Up to 64 MiB are offered; the answer must come long before.
    std::size_t sent = 0;
    // A timeout of 0 ms only polls, so the loop keeps sending at full speed and stops as soon as
    // an answer has arrived. A failed send ends it too, since the relay may close its side first;
    // the answer is read afterwards either way.
    while (sent < (64u << 20) && !conn.Readable(0ms)) {
      if (!conn.Send(c.piece)) break;
      sent += c.piece.size();
    }
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n")) << c.name;
    EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(400)) << c.name;
    // Bytes count as sent once the socket has taken them, so some may still sit in system buffers
    // unread by the relay. Half of the 64 MiB on offer leaves ample room for that.
    EXPECT_LT(sent, 32u << 20) << c.name << ": the relay kept reading";
  }
  EXPECT_THAT(Seen(), IsEmpty());
}

// The number in the path travels through the fixture's handler into the tunnel's response. 599 is
// the highest passed on and 600 the first refused; 101 is refused as well, since an interim status
// cannot be the final answer.
TEST_F(RelayFraming, TunnelStatusOutsideTheHttpRangeBecomes502) {
  const struct {
    int sent, answered;
  } cases[] = {{599, 599}, {200, 200}, {600, 502}, {999, 502}, {1000, 502}, {101, 502}, {-1, 502}};
  for (const auto& c : cases) {
    RawConn conn(Port());
    conn.Send("GET /status/" + std::to_string(c.sent) + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(conn.ReadToEnd()) << c.sent;
    EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(c.answered)) << c.sent << "\n" << conn.Received();
  }
}

TEST_F(RelayFraming, UnknownNameIsAnsweredOnTheHeadAndItsBodyNeverRead) {
  // A large announced body is never sent: the 404 must come on the head alone, and the
  // connection ends since the body would follow.
  RawConn big(Port());
  // 47185920 bytes are announced (45 MiB) but only the 7 of "partial" follow. A relay that waited
  // for the body before looking up the name would never answer.
  big.Send("POST /up HTTP/1.1\r\nHost: " + Host("nobody") + "\r\nContent-Length: 47185920\r\n\r\npartial");
  EXPECT_TRUE(big.ReadToEnd());
  EXPECT_THAT(big.Statuses(), ::testing::ElementsAre(404));

  // Expect: 100-continue to a missing name: 404, never 100.
  RawConn expect(Port());
  // The visitor is waiting for permission to send its 10 bytes. A 100 ahead of the 404 would
  // invite a body that nobody takes, so the list of statuses must hold the 404 alone.
  expect.Send("PUT /up HTTP/1.1\r\nHost: " + Host("nobody") + "\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(expect.ReadToEnd());
  EXPECT_THAT(expect.Statuses(), ::testing::ElementsAre(404));

  // Without a body the connection goes on.
  RawConn bodyless(Port());
  // Both requests are sent at once and only the second asks to close. The 200 after the 404 shows
  // that the refusal left the connection usable and the next head intact.
  bodyless.Send("GET / HTTP/1.1\r\nHost: " + Host("nobody") + "\r\n\r\nGET /next HTTP/1.1\r\nHost: " + Host() +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(bodyless.ReadToEnd());
  EXPECT_THAT(bodyless.Statuses(), ::testing::ElementsAre(404, 200));
}

TEST_F(RelayBounds, ContinueOnlyForALiveTunnelAndALengthWithinTheLimit) {
  RawConn ok(Port());
  ok.Send("PUT /c HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  // The body is held back until the interim answer has been read. Sending it together with the
  // head would let the test pass even if the 100 came too late to be of use.
  ASSERT_TRUE(ok.ReadUntil("\r\n\r\n"));
  EXPECT_THAT(ok.Statuses(), ::testing::ElementsAre(100));
  ok.Send("hello");
  EXPECT_TRUE(ok.ReadToEnd());
  // Statuses() covers everything received so far, so the earlier 100 is listed again before the
  // final 200.
  EXPECT_THAT(ok.Statuses(), ::testing::ElementsAre(100, 200));

  RawConn tooBig(Port());
  // 1025 is one byte over the limit of 1024. The announced length is enough for a 413, with no 100
  // before it and no body sent.
  tooBig.Send("PUT /c HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(tooBig.ReadToEnd());
  EXPECT_THAT(tooBig.Statuses(), ::testing::ElementsAre(413));

  const auto requests = Seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].body, "hello");
  EXPECT_THAT(ValuesOf(requests[0], "Expect"), IsEmpty());
}

// The visitor supplies forwarding headers in several spellings: exact, lower case, and with
// underscores in place of some or all hyphens. The app must get the relay's own three and none of
// these values, while an unrelated header passes.
TEST_F(RelayFraming, ForwardingHeadersAreTheRelaysOwn) {
  RawConn conn(Port());
  conn.Send("GET /f HTTP/1.1\r\nHost: " + Host() +
            "\r\nForwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\nx-forwarded-proto: https\r\n"
            "X_Forwarded_For: 6.6.6.6\r\nX-Forwarded_Host: bank.example\r\nX_REAL_IP: 6.6.6.6\r\n"
            "X-Forwarded-Host: bank.example\r\nX-Forwarded-Port: 443\r\nX-Real-IP: 1.2.3.4\r\nTrue-Client-IP: 1.2.3.4\r\n"
            "X-Kept: yes\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.ReadToEnd());
  EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(200));
  // A name deeper than one label under the domain reaches no tunnel.
  RawConn deeper(Port());
  // The name becomes "evil.app.localhost". It ends in the tunnel's own host, so a lookup that only
  // compared the ending would wrongly find "app".
  deeper.Send("GET /deep HTTP/1.1\r\nHost: evil." + Host() + "\r\n\r\n");
  EXPECT_TRUE(deeper.ReadUntil("\r\n\r\n"));
  EXPECT_THAT(deeper.Statuses(), ::testing::ElementsAre(404));

  const auto requests = Seen();
  ASSERT_EQ(requests.size(), 1u);
  const common::RequestPayload& r = requests[0];
  EXPECT_EQ(ValuesOf(r, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ValuesOf(r, "X-Forwarded-Proto"), std::vector<std::string>{"http"});
  EXPECT_EQ(ValuesOf(r, "X-Forwarded-Host"), std::vector<std::string>{Host()});
  for (const char* gone : {"Forwarded", "X-Forwarded-Port", "X-Real-IP", "True-Client-IP"})
    EXPECT_THAT(ValuesOf(r, gone), IsEmpty()) << gone;
  EXPECT_EQ(ValuesOf(r, "X-Kept"), std::vector<std::string>{"yes"});
  // Only the relay's lines: no visitor's value under any spelling of the name.
  int forwardedLines = 0;
  // The prefix has 12 characters, so a longer name has something after it. Keys are compared
  // directly because ValuesOf would stop at the first spelling and miss a visitor's line kept
  // under another.
  for (const auto& [name, values] : *r.headers)
    if (name.size() > 12 && (name.starts_with("X-Forwarded-") || name.starts_with("x-forwarded-"))) ++forwardedLines;
  // The three are X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host, whose values are
  // checked above.
  EXPECT_EQ(forwardedLines, 3);
  // A name with an underscore is one key with its hyphenated spelling to many apps: none passes.
  for (const auto& [name, values] : *r.headers) EXPECT_EQ(name.find('_'), std::string::npos) << name;
}

// The same rule on a multiplexed tunnel, whose request head is its own HEADERS frame; a name
// without an underscore that the relay does not set itself is the app's to judge.
TEST_F(RelayFraming, UnderscoreNamesNeverReachAMultiplexedTunnel) {
  // The peer registers as "h2" beside the fixture's "app" tunnel and runs on the same loop.
  // Host("h2") in the request is what routes it here.
  h2::Peer peer(loop_, Port(), "h2");
  ASSERT_TRUE(peer.Switched());
  RawConn conn(Port());
  ASSERT_TRUE(conn.Send("GET /u HTTP/1.1\r\nHost: " + Host("h2") +
                        "\r\nX_Forwarded_For: 6.6.6.6\r\nx_forwarded_proto: https\r\nX-Forwarded_Host: bank.example\r\n"
                        "X-Originating-IP: 1.2.3.4\r\nX-Remote-Addr: 1.2.3.4\r\nX-Kept: yes\r\n\r\n"));
  // Nothing answers the request. The test needs only the head as the relay forwards it, so it
  // stops at the HEADERS frame and leaves the visitor waiting.
  ASSERT_TRUE(peer.ReadUntil([](const auto& frames) { return h2::HasFrame(frames, h2::kHeaders, 1); }));
  const HeaderList fields = h2::FirstHeaders(peer.Received(), 1);
  // Exact comparison is enough because HTTP/2 field names are lower case. Every match is
  // collected, so a visitor's value next to the relay's would make the vector too long and fail
  // the check.
  const auto values = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields)
      if (n == name) out.push_back(v);
    return out;
  };
  // Without this check an empty list would pass the underscore loop below without testing
  // anything.
  ASSERT_FALSE(fields.empty());
  for (const auto& [name, value] : fields) EXPECT_EQ(name.find('_'), std::string::npos) << name << ": " << value;
  EXPECT_EQ(values("x-forwarded-for"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(values("x-forwarded-proto"), std::vector<std::string>{"http"});
  EXPECT_EQ(values("x-forwarded-host"), std::vector<std::string>{Host("h2")});
  EXPECT_EQ(values("x-originating-ip"), std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(values("x-remote-addr"), std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(values("x-kept"), std::vector<std::string>{"yes"});
}

// Chunked framing that cannot be trusted gets a 400 before the connection closes, and the log
// says 400, on both kinds of tunnel: "app" speaks JSON, "h2" is multiplexed (its stream is open
// before the body's first byte is read).
class RelayChunkedFraming : public RelayFraming {
 protected:
  // TestConfig switches request logging off; this test needs it on, since it reads the logged
  // status from standard output.
  static relay::RelayConfig Logged() {
    auto c = TestConfig();
    c.logRequests = true;
    return c;
  }
  RelayChunkedFraming() : RelayFraming(Logged()) {}
};

TEST_F(RelayChunkedFraming, MalformedChunkedBodyIsAnswered400OnBothProtocols) {
  h2::Peer peer(loop_, Port(), "h2");
  ASSERT_TRUE(peer.Switched());
  // Three bodies break the chunk syntax itself. The last is well formed up to its trailer, which
  // names a Content-Length, a field that may not stand there.
  const struct {
    std::string slug, body;
  } cases[] = {
      {"bad-size", "zz\r\nhello\r\n0\r\n\r\n"},
      {"bare-lf-size-line", "5\nhello\r\n0\r\n\r\n"},
      {"bare-lf-after-data", "5\r\nhello\n0\r\n\r\n"},
      {"content-length-trailer", "5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n"},
  };
  ::testing::internal::CaptureStdout();
  std::vector<std::string> paths;
  for (const std::string tunnel : {"app", "h2"}) {
    for (const auto& c : cases) {
      // Tunnel and slug make each path unique, such as "/app/bad-size" and "/h2/bad-size", so a
      // log row can be traced back to its case.
      const std::string path = "/" + tunnel + "/" + c.slug;
      paths.push_back(path);
      RawConn conn(Port());
      ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: " + Host(tunnel) +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body + "GET /smuggled HTTP/1.1\r\nHost: " +
                            Host(tunnel) + "\r\n\r\n"));
      EXPECT_TRUE(conn.ReadToEnd()) << path << ": connection left open";
      EXPECT_THAT(conn.Statuses(), ::testing::ElementsAre(400)) << path << "\n" << conn.Received();
    }
  }
  const std::string log = ::testing::internal::GetCapturedStdout();
  for (const std::string& path : paths) {
    std::istringstream lines(log);
    std::vector<std::string> rows;
    // The space after the path makes the match end where the path ends, so a longer path beginning
    // the same way would not count.
    for (std::string line; std::getline(lines, line);)
      if (line.find(path + " ") != std::string::npos) rows.push_back(line);
    // Exactly one row is expected: none would mean the failed request went unlogged, two that it
    // was logged again when its connection or stream ended.
    ASSERT_EQ(rows.size(), 1u) << path << "\n" << log;
    EXPECT_THAT(rows[0], ::testing::HasSubstr(console::ColorStatus(400))) << path;
  }
  EXPECT_THAT(Seen(), IsEmpty()) << "no body that failed its framing reaches a JSON tunnel";
}

}  // namespace
}  // namespace relaytest
