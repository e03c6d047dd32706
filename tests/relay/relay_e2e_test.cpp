// The heavier runs: the relay with the real pontivex client as a separate process against a real
// upstream, and the largest bodies.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "relay_harness.h"
#include "testing/test_cert.h"
#include "testing/upstream_server.h"
#include "testing/wait.h"

// g++ 12 warns about members left out of designated initializers even though they have
// defaults; the calls below name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

ChildProcess StartClient(std::uint16_t relayPort, std::string token, std::string subdomain, std::uint16_t upstreamPort) {
  std::vector<std::string> argv = {ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relayPort), "-token",
                                   std::move(token), "-port", std::to_string(upstreamPort)};
  if (!subdomain.empty()) {
    argv.push_back("-subdomain");
    argv.push_back(std::move(subdomain));
  }
  return ChildProcess(std::move(argv));
}

testutil::Reply Echo(const testutil::RawRequest& r) {
  testutil::Reply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}, {"X-Path", r.target}, {"X-Method", r.method}};
  reply.body = r.body;
  return reply;
}

relay::RelayConfig E2eConfig() {
  auto config = TestConfig();
  config.requestTimeout = 60s;  // 50 MiB passes the codec four times; slow under the sanitizers
  return config;
}

class RelayWithClient : public ::testing::Test {
 protected:
  RunningRelay relay_{E2eConfig()};
  testutil::UpstreamServer upstream_{Echo};
  ClientLoop loop_;

  std::string Host(const std::string& sub) { return sub + ".localhost:" + std::to_string(relay_.Port()); }
};

TEST_F(RelayWithClient, PublicRequestsReachTheUpstream) {
  ChildProcess client = StartClient(relay_.Port(), "good-token", "e2e", upstream_.Port());
  ASSERT_TRUE(client.WaitFor("http://e2e.localhost:" + std::to_string(relay_.Port()), 5s)) << client.Output();

  const HttpReply r = loop_.Run(SendHttp(relay_.Port(), {.method = "POST", .target = "/api/x?y=1", .host = Host("e2e"),
                                                       .headers = {{"X-Test", "yes"}}, .body = "payload"}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.Header("X-Path"), "/api/x?y=1");
  ASSERT_EQ(upstream_.Requests().size(), 1u);
  const testutil::RawRequest seen = upstream_.Requests().front();
  EXPECT_EQ(seen.Header("X-Test"), "yes");
  EXPECT_EQ(seen.Header("X-Forwarded-For"), "127.0.0.1");
}

TEST_F(RelayWithClient, BadTokenAndTakenSubdomainAreReportedByTheClient) {
  ChildProcess bad = StartClient(relay_.Port(), "wrong", "", upstream_.Port());
  EXPECT_TRUE(bad.WaitFor("server: invalid token", 5s)) << bad.Output();

  ChildProcess first = StartClient(relay_.Port(), "good-token", "shared", upstream_.Port());
  ASSERT_TRUE(first.WaitFor("shared.localhost", 5s)) << first.Output();
  ChildProcess second = StartClient(relay_.Port(), "good-token", "shared", upstream_.Port());
  EXPECT_TRUE(second.WaitFor("server: subdomain taken", 5s)) << second.Output();

  ChildProcess invalid = StartClient(relay_.Port(), "good-token", "Not_Valid", upstream_.Port());
  EXPECT_TRUE(invalid.WaitFor("server: invalid subdomain", 5s)) << invalid.Output();
}

TEST_F(RelayWithClient, ClientKilledMidRequestGives502) {
  testutil::UpstreamServer slow([](const testutil::RawRequest&) {
    testutil::Reply reply;
    reply.neverAnswer = true;
    return reply;
  });
  ChildProcess client = StartClient(relay_.Port(), "good-token", "lost", slow.Port());
  ASSERT_TRUE(client.WaitFor("lost.localhost", 5s)) << client.Output();
  auto pending = loop_.Start(SendHttp(relay_.Port(), {.host = Host("lost")}));
  ASSERT_TRUE(testutil::Eventually([&] { return slow.RequestCount() > 0; }));
  ASSERT_EQ(slow.RequestCount(), 1);
  client.Kill();
  EXPECT_EQ(pending.get().status, 502u);
  slow.Stop();
}

TEST_F(RelayWithClient, FiftyMebibyteBody) {
  ChildProcess client = StartClient(relay_.Port(), "good-token", "big", upstream_.Port());
  ASSERT_TRUE(client.WaitFor("big.localhost", 5s)) << client.Output();
  std::string big(50u << 20, 'z');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  const HttpReply r = loop_.Run(SendHttp(relay_.Port(), {.method = "POST", .target = "/big", .host = Host("big"), .body = big}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
}

TEST_F(RelayWithClient, ThousandConcurrentRequests) {
  ChildProcess client = StartClient(relay_.Port(), "good-token", "load", upstream_.Port());
  ASSERT_TRUE(client.WaitFor("load.localhost", 5s)) << client.Output();

  constexpr int kRequests = 1000;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i)
    replies.push_back(loop_.Start(SendHttp(relay_.Port(), {.method = "POST", .target = "/n/" + std::to_string(i),
                                                         .host = Host("load"), .body = std::to_string(i)})));
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    const HttpReply reply = replies[i].get();
    ok += reply.status == 200 && reply.body == std::to_string(i) && reply.Header("X-Path") == "/n/" + std::to_string(i);
  }
  EXPECT_EQ(ok, kRequests);
}

// The app is told how the visitor reached the relay, whatever the visitor claims: plain HTTP on a
// plain relay, HTTPS on one with a certificate (the client reaching it over wss); on 1, 2 and 4
// loops, so the visitor's connection and the tunnel may be on different ones.
TEST(RelayForwardedProto, TheAppSeesTheSchemeTheVisitorUsed) {
  struct Case {
    bool tls;
    const char* claimed;  // the visitor's own X-Forwarded-Proto, which the relay drops
    const char* expected;
    std::size_t loops;
  };
  std::vector<Case> cases;
  for (const std::size_t loops : {1u, 2u, 4u}) {
    cases.push_back({false, "https", "http", loops});
    cases.push_back({true, "http", "https", loops});
  }
  const auto cert = testutil::MakeTestCert("localhost");
  ASSERT_TRUE(cert.Ok()) << cert.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " on " + std::to_string(c.loops) + " loops");
    auto config = E2eConfig();
    config.loops = c.loops;
    if (c.tls) {
      config.tlsCertPem = cert->certPem;
      config.tlsKeyPem = cert->keyPem;
    }
    RunningRelay relay(config);
    testutil::UpstreamServer upstream(Echo);
    ClientLoop loop;
    const std::string port = std::to_string(relay.Port());
    std::vector<std::string> argv = {ClientBinary(), "-server", (c.tls ? "wss://127.0.0.1:" : "127.0.0.1:") + port,
                                     "-token", "good-token", "-subdomain", "proto", "-port",
                                     std::to_string(upstream.Port())};
    if (c.tls) argv.push_back("-insecure");
    ChildProcess client(std::move(argv));
    ASSERT_TRUE(client.WaitFor("proto.localhost", 5s)) << client.Output();

    const HttpReply r = loop.Run(SendHttp(relay.Port(), {.target = "/p", .host = "proto.localhost:" + port,
                                                         .headers = {{"X-Forwarded-Proto", c.claimed}},
                                                         .tls = c.tls}));
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(upstream.Requests().size(), 1u);
    EXPECT_EQ(upstream.Requests().front().Values("X-Forwarded-Proto"), std::vector<std::string>{c.expected});
  }
}

// In process, without the client: the relay alone carries 50 MiB each way. Kept out of the
// ThreadSanitizer build, where moving 50 MiB through the codec four times takes too long.
TEST(RelayLargeBody, FiftyMebibyteBodiesBothWays) {
  auto config = TestConfig();
  config.requestTimeout = 60s;  // the sanitizer builds take seconds to encode 50 MiB
  // The relay hears from a tunnel at the end of each message, and the test tunnel's one answer
  // of 67 MB in Base64 took close to 30 s under AddressSanitizer on a busy machine.
  config.silenceLimit = 120s;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel t = loop.Serve(relay.Port(), "big");
  ASSERT_TRUE(t);
  std::string body(50u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 + (i >> 12));
  const HttpReply r = loop.Run(SendHttp(relay.Port(), {.method = "POST", .host = "big.localhost:" + std::to_string(relay.Port()), .body = body}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body == body) << "echoed body differs, size " << r.body.size();
}

}  // namespace
}  // namespace relaytest
