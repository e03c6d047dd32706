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

common::RegisteredPayload ackOf(const common::Message& m) {
  common::RegisteredPayload a;
  (void)common::DecodePayload(m.Payload, a);
  return a;
}

TEST(RelayRegister, AcknowledgesRequestedAndRandomSubdomains) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  auto named = loop.connect(relay.port());
  ASSERT_TRUE(named);
  const common::Message ack = loop.run(named->Register("good-token", "my-app"));
  EXPECT_EQ(ack.Type, "registered");
  const common::RegisteredPayload reg = ackOf(ack);
  EXPECT_EQ(reg.Subdomain, "my-app");
  EXPECT_EQ(reg.PublicURL, "http://my-app.localhost:" + std::to_string(relay.port()));
  EXPECT_EQ(reg.TunnelID.size(), 16u);

  auto anonymous = loop.connect(relay.port());
  ASSERT_TRUE(anonymous);
  const common::RegisteredPayload random = ackOf(loop.run(anonymous->Register("other-token", "")));
  EXPECT_TRUE(relay::isValidSubdomain(random.Subdomain)) << random.Subdomain;
  EXPECT_NE(random.Subdomain, "my-app");
  EXPECT_NE(random.TunnelID, reg.TunnelID);
  EXPECT_EQ(random.PublicURL, "http://" + random.Subdomain + ".localhost:" + std::to_string(relay.port()));
}

TEST(RelayRegister, RefusalsNameTheReasonAndCloseTheConnection) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  // A live holder: it reads, so it answers the relay's probe.
  ServingTunnel holder = loop.Serve(relay.port(), "taken");
  ASSERT_TRUE(holder);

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
    auto t = loop.connect(relay.port());
    ASSERT_TRUE(t);
    const common::Message answer = loop.run(t->Register(c.token, c.subdomain));
    EXPECT_EQ(answer.Type, "error") << c.message;
    EXPECT_EQ(errorOf(answer).Message, c.message);
    EXPECT_FALSE(loop.run(t->readText())) << "connection left open after " << c.message;
  }
  // The holder was not disturbed.
  const HttpReply r = loop.run(httpCall(relay.port(), {.target = "/still", .host = hostFor("taken", relay.port())}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("X-Path"), "/still");
}

TEST(RelayRegister, OtherFirstMessagesAreRefused) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  for (const std::string& first : {std::string("not json"), std::string(R"({"type":"ping","payload":{}})"),
                                  std::string(R"({"type":"register","payload":{"token":7}})")}) {
    auto t = loop.connect(relay.port());
    ASSERT_TRUE(t);
    ASSERT_TRUE(loop.run(t->sendText(first)));
    const auto answer = loop.run(t->readText());
    ASSERT_TRUE(answer) << first;
    const common::Message m = common::Decode(*answer).message;
    EXPECT_EQ(m.Type, "error") << first;
    EXPECT_FALSE(errorOf(m).Message.empty());
    EXPECT_FALSE(loop.run(t->readText()));
  }
}

TEST(RelayRegister, SilentNewConnectionIsClosedAtTheDeadline) {
  auto config = testConfig();
  config.registerDeadline = 200ms;
  RunningRelay relay(config);
  ClientLoop loop;
  auto t = loop.connect(relay.port());
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(t->readText()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RelayRegister, DeadHolderIsReplacedLiveOneKeepsIt) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  // Registers and then never reads again: pings go unanswered, as from a vanished client.
  auto dead = loop.Register(relay.port(), "app");
  ASSERT_TRUE(dead);

  auto successor = loop.connect(relay.port());
  const common::Message ack = loop.run(successor->Register("good-token", "app"));
  ASSERT_EQ(ack.Type, "registered") << errorOf(ack).Message;
  EXPECT_EQ(ackOf(ack).Subdomain, "app");
  auto serving = loop.start(successor->Serve(EchoHandler()));
  const HttpReply r = loop.run(httpCall(relay.port(), {.target = "/who", .host = hostFor("app", relay.port())}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("X-Path"), "/who");
  // The replaced connection was closed by the relay.
  EXPECT_FALSE(loop.run(dead->readText()));

  // The successor answers the probe, so a third registration is refused.
  auto third = loop.connect(relay.port());
  EXPECT_EQ(errorOf(loop.run(third->Register("good-token", "app"))).Message, "subdomain taken");
}

TEST(RelayRegister, NameIsFreeAgainWhenItsTunnelCloses) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  auto first = loop.Register(relay.port(), "again");
  ASSERT_TRUE(first);
  first->hangUp();
  // The relay notices the closed connection on its own; until then the name may still be held.
  EXPECT_TRUE(testutil::Eventually([&] {
    auto next = loop.connect(relay.port());
    return loop.run(next->Register("good-token", "again")).Type == "registered";
  }));
}

TEST(RelaySilence, QuietTunnelIsDroppedPingingOneStays) {
  auto config = testConfig();
  config.silenceLimit = 400ms;
  RunningRelay relay(config);
  ClientLoop loop;
  auto quiet = loop.Register(relay.port(), "quiet");
  auto pinging = loop.Register(relay.port(), "pinging");
  ASSERT_TRUE(quiet && pinging);
  const auto start = std::chrono::steady_clock::now();
  auto pings = loop.start(pinging->Ping(100ms, 25));  // 2.5 s of "ping" messages
  auto reading = loop.start(pinging->Serve([](const common::RequestPayload&) { return Action{}; }));

  // The quiet one reads (and so answers WebSocket pings), but sends no message: dropped.
  EXPECT_FALSE(loop.run(quiet->readText()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(loop.run(httpCall(relay.port(), {.host = hostFor("quiet", relay.port())})).status, 404u);
  // More than twice the limit later the pinging one is still open and still holds its name.
  EXPECT_EQ(reading.wait_until(start + 1s), std::future_status::timeout);
  auto rival = loop.connect(relay.port());
  EXPECT_EQ(errorOf(loop.run(rival->Register("good-token", "pinging"))).Message, "subdomain taken");
  EXPECT_TRUE(pings.get());
}

TEST(RelayHttp, RelaysRequestAndAnswerWithoutHopByHopHeaders) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.port(), "app", [](const common::RequestPayload& req) {
    common::ResponsePayload r;
    r.StatusCode = 201;
    r.Headers = common::MakeHeaders({
        {"content-type", std::vector<std::string>{"application/json"}},
        {"Content-Length", std::vector<std::string>{"999999"}},
        {"Transfer-Encoding", std::vector<std::string>{"chunked"}},
        {"Connection", std::vector<std::string>{"close"}},
        {"X-Multi", std::vector<std::string>{"a", "b"}},
        {"X-Evil", std::vector<std::string>{"x\r\nSet-Cookie: owned=1"}},
    });
    r.Body = common::MakeBody("{\"echo\":\"" + *req.Body + "\"}");
    return Action{r};
  });
  ASSERT_TRUE(t);

  const std::string host = hostFor("app", relay.port());
  const auto replies = loop.run(httpCalls(relay.port(), {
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
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_THAT(r.values("Transfer-Encoding"), IsEmpty());
  EXPECT_THAT(r.values("X-Multi"), ElementsAre("a", "b"));
  EXPECT_THAT(r.values("X-Evil"), IsEmpty());
  EXPECT_THAT(r.values("Set-Cookie"), IsEmpty());
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(replies[1].status, 201u);
  EXPECT_EQ(replies[1].body, "{\"echo\":\"\"}");

  const auto seen = t.Seen();
  ASSERT_EQ(seen.size(), 2u);
  const common::RequestPayload& req = seen[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/api/users?id=3&x=%20");
  EXPECT_EQ(req.RemoteIP, "127.0.0.1");
  ASSERT_TRUE(req.Timestamp);
  EXPECT_NEAR(double(req.Timestamp->unixSeconds), double(std::time(nullptr)), 5);
  ASSERT_TRUE(req.Headers);
  const common::HeaderMap& h = *req.Headers;
  EXPECT_EQ(h.at("X-Test"), std::vector<std::string>{"1"});
  EXPECT_EQ(h.at("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.at("Host"), std::vector<std::string>{host});
  for (const char* gone : {"Connection", "X-Hop", "Keep-Alive"}) EXPECT_EQ(h.count(gone), 0u) << gone;
  EXPECT_NE(seen[0].RequestID, seen[1].RequestID);
}

TEST(RelayHttp, HeadAndBodylessStatusesCarryNoBody) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.port(), "app", [](const common::RequestPayload& req) {
    common::ResponsePayload r;
    r.StatusCode = req.Path == "/none" ? 204 : req.Path == "/bad" ? 42 : 200;
    r.Headers = common::MakeHeaders({{"Content-Length", std::vector<std::string>{"1234"}}});
    r.Body = common::MakeBody(req.Path == "/bad" ? "" : "some body");
    return Action{r};
  });
  ASSERT_TRUE(t);
  const std::string host = hostFor("app", relay.port());
  const auto replies = loop.run(httpCalls(relay.port(), {{.method = "HEAD", .target = "/", .host = host},
                                                         {.target = "/none", .host = host},
                                                         {.target = "/bad", .host = host},
                                                         {.target = "/", .host = host}}));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].status, 200u);
  EXPECT_EQ(replies[0].header("Content-Length"), "1234");  // the upstream's length, no body follows
  EXPECT_EQ(replies[1].status, 204u);
  EXPECT_EQ(replies[1].body, "");
  EXPECT_EQ(replies[2].status, 502u);
  EXPECT_EQ(replies[3].status, 200u);
  EXPECT_EQ(replies[3].body, "some body");
}

TEST(RelayHttp, UnknownSubdomainGetsEscapedNotFoundPage) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  const HttpReply plain = loop.run(httpCall(relay.port(), {.host = hostFor("nobody", relay.port())}));
  EXPECT_EQ(plain.status, 404u);
  EXPECT_THAT(plain.header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(plain.body, HasSubstr("nobody"));

  const HttpReply hostile = loop.run(httpCall(relay.port(), {.host = "<img src=x onerror=alert(1)>.localhost"}));
  EXPECT_EQ(hostile.status, 404u);
  EXPECT_THAT(hostile.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_EQ(hostile.body.find("<img"), std::string::npos);

  // The relay's own name is no tunnel either.
  EXPECT_EQ(loop.run(httpCall(relay.port(), {.target = "/ws"})).status, 404u);
}

TEST(RelayHttp, BodyLimitAnswers413) {
  auto config = testConfig();
  config.maxBody = 1024;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.port(), "app");
  ASSERT_TRUE(t);
  const std::string host = hostFor("app", relay.port());

  const HttpReply atLimit = loop.run(httpCall(relay.port(), {.method = "POST", .host = host, .body = std::string(1024, 'a')}));
  EXPECT_EQ(atLimit.status, 200u);
  EXPECT_EQ(atLimit.body.size(), 1024u);
  const HttpReply declared = loop.run(httpCall(relay.port(), {.method = "POST", .host = host, .body = std::string(1025, 'a')}));
  EXPECT_EQ(declared.status, 413u);
  EXPECT_FALSE(declared.keepAlive);
  const HttpReply chunked =
      loop.run(httpCall(relay.port(), {.method = "POST", .host = host, .body = std::string(3000, 'b'), .chunked = true}));
  EXPECT_EQ(chunked.status, 413u);
  const HttpReply smallChunked =
      loop.run(httpCall(relay.port(), {.method = "PUT", .host = host, .body = "tiny", .chunked = true}));
  EXPECT_EQ(smallChunked.status, 200u);
  EXPECT_EQ(smallChunked.body, "tiny");

  for (const auto& req : t.Seen()) EXPECT_LE(req.Body->size(), 1024u);
}

TEST(RelayHttp, SlowTunnelGets504AndLateAnswerIsIgnored) {
  auto config = testConfig();
  config.requestTimeout = 300ms;
  RunningRelay relay(config);
  ClientLoop loop;
  std::atomic<int> calls = 0;
  ServingTunnel t = loop.Serve(relay.port(), "slow", [&](const common::RequestPayload& r) {
    if (calls++ == 0) return Action{};  // never answered
    return Action{echoResponse(r)};
  });
  ASSERT_TRUE(t);
  const std::string host = hostFor("slow", relay.port());
  const auto start = std::chrono::steady_clock::now();
  const HttpReply r = loop.run(httpCall(relay.port(), {.target = "/first", .host = host}));
  EXPECT_EQ(r.status, 504u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // The tunnel stays usable.
  const HttpReply next = loop.run(httpCall(relay.port(), {.target = "/second", .host = host}));
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.header("X-Path"), "/second");
}

TEST(RelayHttp, TunnelLostMidRequestGives502) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.port(), "gone", [](const common::RequestPayload&) { return Action{.hangUp = true}; });
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  const HttpReply r = loop.run(httpCall(relay.port(), {.host = hostFor("gone", relay.port())}));
  EXPECT_EQ(r.status, 502u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "must not wait for the request time-out";
  EXPECT_EQ(loop.run(httpCall(relay.port(), {.host = hostFor("gone", relay.port())})).status, 404u);
}

TEST(RelayHttp, ThousandConcurrentRequestsOverOneTunnel) {
  RunningRelay relay(testConfig());
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.port(), "busy");
  ASSERT_TRUE(t);

  constexpr int kRequests = 1000;
  std::vector<std::future<HttpReply>> replies;
  replies.reserve(kRequests);
  const std::string host = hostFor("busy", relay.port());
  for (int i = 0; i < kRequests; ++i)
    replies.push_back(loop.start(httpCall(relay.port(), {.method = "POST", .target = "/n/" + std::to_string(i),
                                                         .host = host, .body = "body-" + std::to_string(i)})));
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    const HttpReply r = replies[i].get();
    ok += r.status == 200 && r.header("X-Path") == "/n/" + std::to_string(i) && r.body == "body-" + std::to_string(i);
  }
  EXPECT_EQ(ok, kRequests);
  EXPECT_EQ(t.Seen().size(), std::size_t(kRequests));
}

TEST(RelayTls, RegistersOverWssAndRelaysHttps) {
  auto config = testConfig();
  const auto cert = testutil::MakeTestCert();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  config.tlsCertPem = cert->CertPEM;
  config.tlsKeyPem = cert->KeyPEM;
  RunningRelay relay(config);
  ClientLoop loop;
  auto t = loop.connect(relay.port(), /*tls=*/true);
  ASSERT_TRUE(t);
  const common::Message ack = loop.run(t->Register("good-token", "secure"));
  EXPECT_EQ(ackOf(ack).PublicURL, "https://secure.localhost:" + std::to_string(relay.port()));
  auto serving = loop.start(t->Serve(EchoHandler()));
  const HttpReply r = loop.run(httpCall(relay.port(), {.method = "POST", .target = "/tls", .host = hostFor("secure", relay.port()),
                                                       .body = "over tls", .tls = true}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "over tls");
  // Plain HTTP on the TLS port gets nothing.
  EXPECT_EQ(loop.run(httpCall(relay.port(), {.host = hostFor("secure", relay.port())})).status, 0u);
}

TEST(RelayStart, RefusesBadListenAndTlsMaterial) {
  boost::asio::io_context io;
  EXPECT_FALSE(relay::RelayServer::Start(io, testConfig(), "127.0.0.1").ok());
  EXPECT_FALSE(relay::RelayServer::Start(io, testConfig(), "example.com:80").ok());
  EXPECT_FALSE(relay::RelayServer::Start(io, testConfig(), "127.0.0.1:70000").ok());
  auto config = testConfig();
  config.tlsCertPem = "not a certificate";
  config.tlsKeyPem = "not a key";
  EXPECT_FALSE(relay::RelayServer::Start(io, config, "127.0.0.1:0").ok());
}

}  // namespace
}  // namespace relaytest
