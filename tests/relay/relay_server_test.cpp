// The relay end to end in one process: a real relay on 127.0.0.1:0, real WebSocket tunnels and
// real HTTP clients.

#include <atomic>
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/subdomains.h"
#include "relay_harness.h"
#include "testing/test_cert.h"
#include "testing/wait.h"

// g++ 12 warns about members left out of designated initializers even though they have
// defaults; the calls below name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drops the result of the decoding, so a message that is no acknowledgement does not fail here;
// the caller finds out from the message type or from the fields it compares.
common::RegisteredPayload AckOf(const common::Message& m) {
  common::RegisteredPayload a;
  (void)common::DecodePayload(m.payload, a);
  return a;
}

// TestConfig accepts both "good-token" and "other-token". The port is picked when the relay
// starts, so the expected URLs are built from relay.Port() instead of being written out.
TEST(RelayRegister, AcknowledgesRequestedAndRandomSubdomains) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  auto named = loop.Connect(relay.Port());
  ASSERT_TRUE(named);
  const common::Message ack = loop.Run(named->Register("good-token", "my-app"));
  EXPECT_EQ(ack.type, "registered");
  const common::RegisteredPayload reg = AckOf(ack);
  EXPECT_EQ(reg.subdomain, "my-app");
  EXPECT_EQ(reg.publicUrl, "http://my-app.localhost:" + std::to_string(relay.Port()));
  // The id is compared by length here and by inequality with the second tunnel's below, since its
  // value cannot be foreseen.
  EXPECT_EQ(reg.tunnelId.size(), 16u);

  auto anonymous = loop.Connect(relay.Port());
  ASSERT_TRUE(anonymous);
  // An empty subdomain asks the relay to pick one. The result differs from run to run, so it is
  // held against the relay's own naming rule and then used to build the URL it must have come
  // with.
  const common::RegisteredPayload random = AckOf(loop.Run(anonymous->Register("other-token", "")));
  EXPECT_TRUE(relay::IsValidSubdomain(random.subdomain)) << random.subdomain;
  EXPECT_NE(random.subdomain, "my-app");
  EXPECT_NE(random.tunnelId, reg.tunnelId);
  EXPECT_EQ(random.publicUrl, "http://" + random.subdomain + ".localhost:" + std::to_string(relay.Port()));
}

TEST(RelayRegister, RefusalsNameTheReasonAndCloseTheConnection) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  // A live holder: it reads, so it answers the relay's probe.
  ServingTunnel holder = loop.Serve(relay.Port(), "taken");
  ASSERT_TRUE(holder);

  // The second case would ask for a random name if its token were good, so it shows that the token
  // is judged even when no name is given. The run of 64 letters is one more than a DNS label may
  // hold. "taken" is a well-formed name and fails just because the holder above has it.
  const struct {
    std::string token, subdomain, message;
  } cases[] = {
      {"bad-token", "fine", "invalid token"},
      {"", "", "invalid token"},
      {"good-token", "taken", "subdomain taken"},
      {"good-token", "Upper", "invalid subdomain"},
      {"good-token", "-lead", "invalid subdomain"},
      {"good-token", "dots.in.it", "invalid subdomain"},
      {"good-token", std::string(64, 'a'), "invalid subdomain"},
      {"good-token", "<script>", "invalid subdomain"},
  };
  for (const auto& c : cases) {
    // A refusal ends the connection, so no case can reuse the one before it.
    auto t = loop.Connect(relay.Port());
    ASSERT_TRUE(t);
    const common::Message answer = loop.Run(t->Register(c.token, c.subdomain));
    EXPECT_EQ(answer.type, "error") << c.message;
    EXPECT_EQ(ErrorOf(answer).message, c.message);
    // ReadText yields nothing once the connection is closed. Reading again after the error message
    // is therefore what shows that the relay hung up.
    EXPECT_FALSE(loop.Run(t->ReadText())) << "connection left open after " << c.message;
  }
  // The holder was not disturbed.
  const HttpReply r = loop.Run(SendHttp(relay.Port(), {.target = "/still", .host = HostFor("taken", relay.Port())}));
  // The "taken" case made the relay probe the holder, and a request that still gets through shows
  // that the tunnel survived the probe and kept its name.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("X-Path"), "/still");
}

TEST(RelayRegister, OtherFirstMessagesAreRefused) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  // Three ways to go wrong at different depths: text that is not JSON, a well-formed message of
  // another type, and a register message whose token is a number where a string belongs.
  for (const std::string& first : {std::string("not json"), std::string(R"({"type":"ping","payload":{}})"),
                                  std::string(R"({"type":"register","payload":{"token":7}})")}) {
    auto t = loop.Connect(relay.Port());
    ASSERT_TRUE(t);
    ASSERT_TRUE(loop.Run(t->SendText(first)));
    const auto answer = loop.Run(t->ReadText());
    // Has to stop the test on failure, because the next line dereferences the answer.
    ASSERT_TRUE(answer) << first;
    const common::Message m = common::Decode(*answer).message;
    EXPECT_EQ(m.type, "error") << first;
    EXPECT_FALSE(ErrorOf(m).message.empty());
    EXPECT_FALSE(loop.Run(t->ReadText()));
  }
}

TEST(RelayRegister, SilentNewConnectionIsClosedAtTheDeadline) {
  auto config = TestConfig();
  // Short enough to keep the test quick; the bound of 3 s below is loose so that a busy machine
  // does not fail it.
  config.registerDeadline = 200ms;
  RunningRelay relay(config);
  ClientLoop loop;
  auto t = loop.Connect(relay.Port());
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  // The client sends nothing after connecting, so this read can end just by the relay closing the
  // connection.
  EXPECT_FALSE(loop.Run(t->ReadText()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RelayRegister, DeadHolderIsReplacedLiveOneKeepsIt) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  // Registers and then never reads again: pings go unanswered, as from a vanished client.
  auto dead = loop.Register(relay.Port(), "app");
  ASSERT_TRUE(dead);

  auto successor = loop.Connect(relay.Port());
  // The dead connection must not be read before this answer is in. Reading would answer the
  // relay's ping, the holder would count as alive and this registration would be refused.
  const common::Message ack = loop.Run(successor->Register("good-token", "app"));
  ASSERT_EQ(ack.type, "registered") << ErrorOf(ack).message;
  EXPECT_EQ(AckOf(ack).subdomain, "app");
  // Has to be running before the third registration: serving reads the connection, and reading is
  // what answers the probe that protects the name.
  auto serving = loop.Start(successor->Serve(EchoHandler()));
  const HttpReply r = loop.Run(SendHttp(relay.Port(), {.target = "/who", .host = HostFor("app", relay.Port())}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("X-Path"), "/who");
  // The replaced connection was closed by the relay.
  EXPECT_FALSE(loop.Run(dead->ReadText()));

  // The successor answers the probe, so a third registration is refused.
  auto third = loop.Connect(relay.Port());
  EXPECT_EQ(ErrorOf(loop.Run(third->Register("good-token", "app"))).message, "subdomain taken");
}

TEST(RelayRegister, NameIsFreeAgainWhenItsTunnelCloses) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  auto first = loop.Register(relay.Port(), "again");
  ASSERT_TRUE(first);
  first->HangUp();
  // The relay notices the closed connection on its own; until then the name may still be held.
  EXPECT_TRUE(testutil::Eventually([&] {
    // Each attempt needs a connection of its own, because an attempt that comes too early is
    // refused and its connection closed. The first one accepted ends the polling.
    auto next = loop.Connect(relay.Port());
    return loop.Run(next->Register("good-token", "again")).type == "registered";
  }));
}

TEST(RelaySilence, QuietTunnelIsDroppedPingingOneStays) {
  auto config = TestConfig();
  // Applies to both tunnels, which differ just in whether they send messages of their own.
  config.silenceLimit = 400ms;
  RunningRelay relay(config);
  ClientLoop loop;
  auto quiet = loop.Register(relay.Port(), "quiet");
  auto pinging = loop.Register(relay.Port(), "pinging");
  ASSERT_TRUE(quiet && pinging);
  const auto start = std::chrono::steady_clock::now();
  // One message every 100 ms leaves about four in each 400 ms limit, so a single delayed ping does
  // not end the tunnel.
  auto pings = loop.Start(pinging->Ping(100ms, 25));  // 2.5 s of "ping" messages
  // The handler answers nothing; serving is here to keep the connection read. That lets it answer
  // the relay's probe further down, and its future becomes ready if the connection ends.
  auto reading = loop.Start(pinging->Serve([](const common::RequestPayload&) { return Action{}; }));

  // The quiet one reads (and so answers WebSocket pings), but sends no message: dropped.
  EXPECT_FALSE(loop.Run(quiet->ReadText()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Dropping the tunnel also has to release its name, so the visitor gets the page for an unknown
  // subdomain.
  EXPECT_EQ(loop.Run(SendHttp(relay.Port(), {.host = HostFor("quiet", relay.Port())})).status, 404u);
  // More than twice the limit later the pinging one is still open and still holds its name.
  EXPECT_EQ(reading.wait_until(start + 1s), std::future_status::timeout);
  auto rival = loop.Connect(relay.Port());
  // The rival is turned away because the pinging tunnel answers the probe, so this checks that the
  // connection is alive and not merely still listed.
  EXPECT_EQ(ErrorOf(loop.Run(rival->Register("good-token", "pinging"))).message, "subdomain taken");
  // Waits for the rest of the 2.5 s of pings before the connection goes out of scope.
  EXPECT_TRUE(pings.get());
}

TEST(RelayHttp, RelaysRequestAndAnswerWithoutHopByHopHeaders) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.Port(), "app", [](const common::RequestPayload& req) {
    common::ResponsePayload r;
    r.statusCode = 201;
    // Headers a tunnel might send that must not reach the visitor as they stand: a false length,
    // framing and connection headers that belong to another hop, and a value with a line break
    // that would start a Set-Cookie line if copied through.
    r.headers = common::MakeHeaders({
        {"content-type", std::vector<std::string>{"application/json"}},
        {"Content-Length", std::vector<std::string>{"999999"}},
        {"Transfer-Encoding", std::vector<std::string>{"chunked"}},
        {"Connection", std::vector<std::string>{"close"}},
        {"X-Multi", std::vector<std::string>{"a", "b"}},
        {"X-Evil", std::vector<std::string>{"x\r\nSet-Cookie: owned=1"}},
    });
    // The body is dereferenced without a check, so this relies on the relay sending one even for a
    // request that has none, such as the GET below.
    r.body = common::MakeBody("{\"echo\":\"" + *req.body + "\"}");
    return Action{r};
  });
  ASSERT_TRUE(t);

  const std::string host = HostFor("app", relay.Port());
  // Both calls share one connection. If the false length or the "chunked" header leaked into the
  // first reply, the client would misread where it ends and the second exchange would fail.
  const auto replies = loop.Run(HttpCalls(relay.Port(), {
      {.method = "POST", .target = "/api/users?id=3&x=%20", .host = host,
       .headers = {{"X-Test", "1"}, {"Connection", "keep-alive, X-Hop"}, {"X-Hop", "secret"}, {"Keep-Alive", "timeout=5"},
                   {"Accept", "a"}, {"Accept", "b"}},
       .body = "hello"},
      {.method = "GET", .target = "/second", .host = host},
  }));
  ASSERT_EQ(replies.size(), 2u) << "the public connection must stay open";
  const HttpReply& r = replies[0];
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.body, "{\"echo\":\"hello\"}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The length is that of the body really sent, 16 bytes for {"echo":"hello"}, and not the 999999
  // the handler claimed.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_THAT(r.Values("Transfer-Encoding"), IsEmpty());
  EXPECT_THAT(r.Values("X-Multi"), ElementsAre("a", "b"));
  // The header with the line break is dropped whole, neither cut at the break nor split into two.
  EXPECT_THAT(r.Values("X-Evil"), IsEmpty());
  EXPECT_THAT(r.Values("Set-Cookie"), IsEmpty());
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(replies[1].status, 201u);
  // The GET had no body and reaches the handler as an empty one.
  EXPECT_EQ(replies[1].body, "{\"echo\":\"\"}");

  const auto seen = t.Seen();
  ASSERT_EQ(seen.size(), 2u);
  const common::RequestPayload& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  // The query and the escape %20 arrive as the visitor wrote them, neither decoded nor encoded
  // again.
  EXPECT_EQ(req.path, "/api/users?id=3&x=%20");
  EXPECT_EQ(req.remoteIp, "127.0.0.1");
  ASSERT_TRUE(req.timestamp);
  EXPECT_NEAR(double(req.timestamp->unixSeconds), double(std::time(nullptr)), 5);
  ASSERT_TRUE(req.headers);
  const common::HeaderMap& h = *req.headers;
  EXPECT_EQ(h.at("X-Test"), std::vector<std::string>{"1"});
  // Two header lines of the same name stay two values, in the order sent.
  EXPECT_EQ(h.at("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.at("Host"), std::vector<std::string>{host});
  // X-Hop is no standard hop-by-hop header; it goes because the visitor's Connection header names
  // it.
  for (const char* gone : {"Connection", "X-Hop", "Keep-Alive"}) EXPECT_EQ(h.count(gone), 0u) << gone;
  // Requests share one tunnel, so their ids must differ for an answer to be matched to its
  // request.
  EXPECT_NE(seen[0].requestId, seen[1].requestId);
}

TEST(RelayHttp, HeadAndBodylessStatusesCarryNoBody) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.Port(), "app", [](const common::RequestPayload& req) {
    common::ResponsePayload r;
    // The path selects the case: /none gives 204, /bad gives 42, which is no valid HTTP status,
    // and other paths give 200.
    r.statusCode = req.path == "/none" ? 204 : req.path == "/bad" ? 42 : 200;
    // Deliberately wrong for the nine bytes of "some body", so the replies show where the relay
    // passes the length on and where it works out its own.
    r.headers = common::MakeHeaders({{"Content-Length", std::vector<std::string>{"1234"}}});
    r.body = common::MakeBody(req.path == "/bad" ? "" : "some body");
    return Action{r};
  });
  ASSERT_TRUE(t);
  const std::string host = HostFor("app", relay.Port());
  // The four calls share one connection in this order for a reason: stray body bytes after the
  // HEAD or 204 reply would be read as the start of the next reply and spoil the ones behind it.
  const auto replies = loop.Run(HttpCalls(relay.Port(), {{.method = "HEAD", .target = "/", .host = host},
                                                         {.target = "/none", .host = host},
                                                         {.target = "/bad", .host = host},
                                                         {.target = "/", .host = host}}));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].status, 200u);
  EXPECT_EQ(replies[0].Header("Content-Length"), "1234");  // the upstream's length, no body follows
  EXPECT_EQ(replies[1].status, 204u);
  EXPECT_EQ(replies[1].body, "");
  // A status that cannot be put on the wire becomes a bad gateway, and the connection still
  // carries the next exchange.
  EXPECT_EQ(replies[2].status, 502u);
  EXPECT_EQ(replies[3].status, 200u);
  // For the GET the claimed length of 1234 must not be passed on, or the client would wait for
  // bytes that do not come.
  EXPECT_EQ(replies[3].body, "some body");
}

TEST(RelayHttp, UnknownSubdomainGetsEscapedNotFoundPage) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  const HttpReply plain = loop.Run(SendHttp(relay.Port(), {.host = HostFor("nobody", relay.Port())}));
  EXPECT_EQ(plain.status, 404u);
  EXPECT_THAT(plain.Header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(plain.body, HasSubstr("nobody"));

  // Markup cannot even pass as a Host; what a host name may hold is still escaped on the page.
  const HttpReply markup = loop.Run(SendHttp(relay.Port(), {.host = "<img src=x onerror=alert(1)>.localhost"}));
  EXPECT_EQ(markup.status, 400u);
  EXPECT_EQ(markup.body.find("<img"), std::string::npos);
  // Quotes, parentheses, "=" and "&" are permitted in a host name by the URI syntax, unlike "<" or
  // a space. This name therefore gets as far as the page, where it could break out of a quoted
  // attribute if left as it is.
  const HttpReply hostile = loop.Run(SendHttp(relay.Port(), {.host = "x'onclick='alert(1)'&.localhost"}));
  EXPECT_EQ(hostile.status, 404u);
  EXPECT_THAT(hostile.body, HasSubstr("x&#39;onclick=&#39;alert(1)&#39;&amp;"));
  EXPECT_EQ(hostile.body.find("'onclick"), std::string::npos);

  // The relay's own name is no tunnel either.
  EXPECT_EQ(loop.Run(SendHttp(relay.Port(), {.target = "/ws"})).status, 404u);
}

TEST(RelayHttp, BodyLimitAnswers413) {
  auto config = TestConfig();
  config.maxBody = 1024;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.Port(), "app");
  ASSERT_TRUE(t);
  const std::string host = HostFor("app", relay.Port());

  // The limit is inclusive: exactly 1024 bytes pass and come back, while 1025 in the next request
  // are refused.
  const HttpReply atLimit = loop.Run(SendHttp(relay.Port(), {.method = "POST", .host = host, .body = std::string(1024, 'a')}));
  EXPECT_EQ(atLimit.status, 200u);
  EXPECT_EQ(atLimit.body.size(), 1024u);
  const HttpReply declared = loop.Run(SendHttp(relay.Port(), {.method = "POST", .host = host, .body = std::string(1025, 'a')}));
  EXPECT_EQ(declared.status, 413u);
  // The refused body may still be on its way, and on a connection kept open its bytes would be
  // taken for the next request.
  EXPECT_FALSE(declared.keepAlive);
  // A chunked body announces no total length, so the limit can be enforced here just by counting
  // what arrives.
  const HttpReply chunked =
      loop.Run(SendHttp(relay.Port(), {.method = "POST", .host = host, .body = std::string(3000, 'b'), .chunked = true}));
  EXPECT_EQ(chunked.status, 413u);
  const HttpReply smallChunked =
      loop.Run(SendHttp(relay.Port(), {.method = "PUT", .host = host, .body = "tiny", .chunked = true}));
  EXPECT_EQ(smallChunked.status, 200u);
  EXPECT_EQ(smallChunked.body, "tiny");

  // Checks the size of what reached the tunnel, not how many requests did.
  for (const auto& req : t.Seen()) EXPECT_LE(req.body->size(), 1024u);
}

TEST(RelayHttp, SlowTunnelGets504AndLateAnswerIsIgnored) {
  auto config = TestConfig();
  config.requestTimeout = 300ms;
  RunningRelay relay(config);
  ClientLoop loop;
  std::atomic<int> calls = 0;
  ServingTunnel t = loop.Serve(relay.Port(), "slow", [&](const common::RequestPayload& r) {
    // An empty Action sends no answer, so the first visitor is left to the request time-out; later
    // calls are echoed.
    if (calls++ == 0) return Action{};  // never answered
    return Action{EchoResponse(r)};
  });
  ASSERT_TRUE(t);
  const std::string host = HostFor("slow", relay.Port());
  const auto start = std::chrono::steady_clock::now();
  const HttpReply r = loop.Run(SendHttp(relay.Port(), {.target = "/first", .host = host}));
  EXPECT_EQ(r.status, 504u);
  // Shows that the 504 came from waiting and not from an immediate refusal. The bound sits 50 ms
  // under the 300 ms time-out to allow for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // The tunnel stays usable.
  const HttpReply next = loop.Run(SendHttp(relay.Port(), {.target = "/second", .host = host}));
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.Header("X-Path"), "/second");
}

TEST(RelayHttp, TunnelLostMidRequestGives502) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  // Hangs up on receiving the request, so the visitor is already waiting when the tunnel goes.
  ServingTunnel t = loop.Serve(relay.Port(), "gone", [](const common::RequestPayload&) { return Action{.hangUp = true}; });
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  const HttpReply r = loop.Run(SendHttp(relay.Port(), {.host = HostFor("gone", relay.Port())}));
  EXPECT_EQ(r.status, 502u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "must not wait for the request time-out";
  // The name has to be released by the time the visitor has its 502, as this request is sent right
  // after it and is not retried.
  EXPECT_EQ(loop.Run(SendHttp(relay.Port(), {.host = HostFor("gone", relay.Port())})).status, 404u);
}

TEST(RelayHttp, ThousandConcurrentRequestsOverOneTunnel) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.Port(), "busy");
  ASSERT_TRUE(t);

  constexpr int kRequests = 1000;
  std::vector<std::future<HttpReply>> replies;
  replies.reserve(kRequests);
  const std::string host = HostFor("busy", relay.Port());
  // Starts the whole batch before waiting for a reply, so that many requests are in flight on the
  // tunnel together.
  for (int i = 0; i < kRequests; ++i)
    replies.push_back(loop.Start(SendHttp(relay.Port(), {.method = "POST", .target = "/n/" + std::to_string(i),
                                                         .host = host, .body = "body-" + std::to_string(i)})));
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    const HttpReply r = replies[i].get();
    // Path and body both carry the number, so an answer delivered to the wrong visitor counts as a
    // failure: request 7 must get "/n/7" and "body-7".
    ok += r.status == 200 && r.Header("X-Path") == "/n/" + std::to_string(i) && r.body == "body-" + std::to_string(i);
  }
  EXPECT_EQ(ok, kRequests);
  // A request sent twice, or answered without reaching the tunnel, would change this count.
  EXPECT_EQ(t.Seen().size(), std::size_t(kRequests));
}

// Three tunnels, registered one after another, live on the relay's three loops; one kept-alive
// connection asks each in turn, so its exchanges keep moving from loop to loop and back to the
// one that accepted it (a 404 and a health check in between are answered by the visitor's loop).
TEST(RelayHttp, OneConnectionsRequestsFollowTheirTunnelsFromLoopToLoop) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  std::vector<ServingTunnel> tunnels;
  for (const char* name : {"one", "two", "three"}) {
    tunnels.push_back(loop.Serve(relay.Port(), name));
    ASSERT_TRUE(tunnels.back());
  }
  std::vector<HttpCall> calls;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    // Numbers 9, 19 and 29 go to the unknown name; the others take the tunnels in turn, so
    // neighbouring requests go to different ones.
    const std::string name = i % 10 == 9 ? "nobody" : std::vector<std::string>{"one", "two", "three"}[i % 3];
    // A 404 for an announced body would end the connection: the unknown name gets a GET.
    const bool known = name != "nobody";
    // Bodies grow with the number, from empty at 0 to 28000 bytes at 28, so a mix-up between
    // exchanges also shows in the size of the echo.
    calls.push_back({.method = known ? "POST" : "GET", .target = "/" + name + "/" + std::to_string(i),
                     .host = HostFor(name, relay.Port()), .body = known ? std::string(i * 1000, 'x') : ""});
    expected.push_back(name);
  }
  calls.push_back({.target = "/healthz", .host = "127.0.0.1"});
  const std::vector<HttpReply> replies = loop.Run(HttpCalls(relay.Port(), calls));
  // 31 replies, the 30 above and the health check. Fewer would mean that the connection ended on
  // the way, and the loop below would index past the end.
  ASSERT_EQ(replies.size(), calls.size());
  for (int i = 0; i < 30; ++i) {
    if (expected[i] == "nobody") {
      EXPECT_EQ(replies[i].status, 404u) << i;
      continue;
    }
    EXPECT_EQ(replies[i].status, 200u) << i;
    EXPECT_EQ(replies[i].Header("X-Path"), "/" + expected[i] + "/" + std::to_string(i));
    EXPECT_EQ(replies[i].body.size(), std::size_t(i) * 1000) << i;
  }
  EXPECT_EQ(replies.back().status, 200u);
  EXPECT_NE(replies.back().body.find("\"tunnels\":3"), std::string::npos) << replies.back().body;
  std::size_t seen = 0;
  for (ServingTunnel& t : tunnels) seen += t.Seen().size();
  // 30 requests less the three for the unknown name; the health check does not reach a tunnel
  // either.
  EXPECT_EQ(seen, 27u);
}

TEST(RelayTls, RegistersOverWssAndRelaysHttps) {
  auto config = TestConfig();
  const auto cert = testutil::MakeTestCert();
  ASSERT_TRUE(cert.Ok()) << cert.error().message();
  config.tlsCertPem = cert->certPem;
  config.tlsKeyPem = cert->keyPem;
  RunningRelay relay(config);
  ClientLoop loop;
  auto t = loop.Connect(relay.Port(), /*tls=*/true);
  ASSERT_TRUE(t);
  const common::Message ack = loop.Run(t->Register("good-token", "secure"));
  // With a certificate configured the announced URL changes to https, though nothing else in the
  // registration differs.
  EXPECT_EQ(AckOf(ack).publicUrl, "https://secure.localhost:" + std::to_string(relay.Port()));
  auto serving = loop.Start(t->Serve(EchoHandler()));
  const HttpReply r = loop.Run(SendHttp(relay.Port(), {.method = "POST", .target = "/tls", .host = HostFor("secure", relay.Port()),
                                                       .body = "over tls", .tls = true}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "over tls");
  // Plain HTTP on the TLS port gets nothing.
  EXPECT_EQ(loop.Run(SendHttp(relay.Port(), {.host = HostFor("secure", relay.Port())})).status, 0u);
}

TEST(RelayStart, RefusesBadListenAndTlsMaterial) {
  // This context is not run, so each refusal has to come from Start itself and not from work it
  // leaves for later.
  boost::asio::io_context io;
  // The three addresses fail for different reasons: no port, a host name in place of an IP
  // address, and a port above 65535.
  EXPECT_FALSE(relay::RelayServer::Start(io, TestConfig(), "127.0.0.1").Ok());
  EXPECT_FALSE(relay::RelayServer::Start(io, TestConfig(), "example.com:80").Ok());
  EXPECT_FALSE(relay::RelayServer::Start(io, TestConfig(), "127.0.0.1:70000").Ok());
  auto config = TestConfig();
  config.tlsCertPem = "not a certificate";
  config.tlsKeyPem = "not a key";
  // The listen address is a good one here, so the refusal is down to the certificate and key text.
  EXPECT_FALSE(relay::RelayServer::Start(io, config, "127.0.0.1:0").Ok());
}

}  // namespace
}  // namespace relaytest
