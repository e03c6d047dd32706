// The tunnel side of the relay under a hostile or overwhelmed tunnel: what waits for a tunnel is
// bounded and forgotten when nobody waits for it any more, and what a tunnel may send is bounded
// by its type.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "relay/options.h"
#include "relay/tokens.h"
#include "relay/tunnel.h"
#include "h2_peer.h"
#include "raw_conn.h"
#include "relay_harness.h"
#include "testing/wait.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Paths of the requests a serving tunnel received, readable from the test's thread.
struct SeenPaths {
  std::mutex mutex;
  std::vector<std::string> paths;
  RequestHandler Handler() {
    return [this](const common::RequestPayload& r) {
      std::lock_guard lock(mutex);
      paths.push_back(r.path);
      common::ResponsePayload ok;
      ok.requestId = r.requestId;
      ok.statusCode = 200;
      ok.body = common::MakeBody("ok");
      return Action{ok};
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return paths;
  }
};

TEST(RelayTunnelQueue, FullQueueAnswers503AtOnce) {
  relay::RelayConfig config = TestConfig();
  config.maxQueue = 1 << 20;
  config.maxBody = 4 << 20;
  // Far beyond the wait below: a 503 that comes at all came from the full queue, not the time-out.
  config.requestTimeout = 120s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "slow");
  ASSERT_TRUE(tunnel);
  // The tunnel never reads: the first messages fill the socket buffers, then the queue fills.

  constexpr int kCalls = 30;
  std::vector<std::future<HttpReply>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(loop.Start(SendHttp(relay.Port(), HttpCall{.method = "POST",
                                                               .target = "/up",
                                                               .host = HostFor("slow", relay.Port()),
                                                               .body = std::string(1 << 20, 'x')})));
  // Loopback socket buffers take a few of the 1.4 MB messages and the queue one more; every
  // other visitor is answered long before the time-out.
  const auto ready = [&] {
    int n = 0;
    for (auto& f : calls) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  EXPECT_TRUE(testutil::Eventually([&] { return ready() >= kCalls / 2; }, 60s));
  int full = 0;
  for (auto& f : calls)
    if (f.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(f.get().status, 503u);
      ++full;
    }
  EXPECT_GE(full, kCalls / 2);
  // The rest end when the tunnel goes (404 for uploads that were still arriving).
  tunnel->HangUp();
  for (auto& f : calls) {
    if (f.valid()) {
      EXPECT_THAT(f.get().status, ::testing::AnyOf(404u, 502u, 503u));
    }
  }
}

TEST(RelayTunnelQueue, TimedOutRequestsAreNeverSentLater) {
  relay::RelayConfig config = TestConfig();
  config.maxBody = 32 << 20;
  // Room for the large message being written beside the small ones behind it.
  config.maxMemory = std::uint64_t{128} << 20;
  config.requestTimeout = 400ms;
  // The tunnel sends nothing while it does not read; a slow run must not end it for silence.
  config.silenceLimit = 120s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "stuck");
  ASSERT_TRUE(tunnel);

  // A message far larger than the socket buffers keeps the writer busy while the tunnel does not
  // read; what comes after it waits in the queue until its visitor gives up.
  const HttpReply big = loop.Run(SendHttp(
      relay.Port(), HttpCall{.method = "POST", .target = "/big", .host = HostFor("stuck", relay.Port()),
                             .body = std::string(24 << 20, 'b')}));
  EXPECT_EQ(big.status, 504u);
  std::vector<std::future<HttpReply>> late;
  for (int i = 0; i < 3; ++i)
    late.push_back(loop.Start(SendHttp(
        relay.Port(), HttpCall{.target = "/late-" + std::to_string(i), .host = HostFor("stuck", relay.Port())})));
  for (auto& f : late) EXPECT_EQ(f.get().status, 504u);

  SeenPaths seen;
  auto serving = loop.Start(tunnel->Serve(seen.Handler()));
  // The large message still has to arrive whole before anything else can.
  ASSERT_TRUE(testutil::Eventually([&] { return !seen.Get().empty(); }, 20s));
  ASSERT_EQ(seen.Get(), std::vector<std::string>{"/big"});
  const HttpReply fresh =
      loop.Run(SendHttp(relay.Port(), HttpCall{.target = "/fresh", .host = HostFor("stuck", relay.Port())}));
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_THAT(seen.Get(), ::testing::ElementsAre("/big", "/fresh"));
  tunnel->HangUp();
  serving.wait();
}

std::string Padded(std::string_view type, std::size_t pad) {
  return "{\"type\":\"" + std::string(type) + "\",\"payload\":{\"pad\":\"" + std::string(pad, 'p') + "\"}}";
}

TEST(RelayTunnelMessages, LargeMessagesMustBeResponses) {
  const struct {
    std::string name;
    std::string text;
    bool closes;
  } cases[] = {
      {"small ping", Padded("ping", 1000), false},
      {"large ping", Padded("ping", 200 << 10), true},
      {"large unknown type", Padded("chatter", 200 << 10), true},
      {"type given late", "{\"payload\":{\"pad\":\"" + std::string(200 << 10, 'p') + "\"},\"type\":\"response\"}", true},
      {"large response to nothing", Padded("response", 200 << 10), false},
  };
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = loop.Register(relay.Port(), "msg");
    ASSERT_TRUE(tunnel);
    // The relay may close the connection before the whole message is out.
    const bool sent = loop.Run(tunnel->SendText(c.text));
    if (c.closes) {
      // At once, not when the silence limit (30 s here) would drop it anyway.
      const auto start = Clock::now();
      EXPECT_EQ(loop.Run(tunnel->ReadText()), std::nullopt);
      EXPECT_LT(Clock::now() - start, 5s);
      // The name is free again.
      EXPECT_EQ(loop.Run(SendHttp(relay.Port(), HttpCall{.host = HostFor("msg", relay.Port())})).status, 404u);
    } else {
      ASSERT_TRUE(sent);
      // Still registered: a request reaches it and its large answer comes back whole.
      auto serving = loop.Start(tunnel->Serve([](const common::RequestPayload& r) {
        common::ResponsePayload big;
        big.requestId = r.requestId;
        big.statusCode = 200;
        big.body = common::MakeBody(std::string(1 << 20, 'r'));
        return Action{big};
      }));
      for (int i = 0; i < 2; ++i) {
        const HttpReply reply = loop.Run(SendHttp(relay.Port(), HttpCall{.host = HostFor("msg", relay.Port())}));
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body.size(), 1u << 20);
      }
      tunnel->HangUp();
      serving.wait();
    }
  }
}

TEST(RelayTunnelProbe, PingGoesAheadOfQueuedMessages) {
  boost::asio::io_context io;
  auto tunnel = std::make_shared<relay::Tunnel>(io.get_executor(), "t");
  for (int i = 0; i < 3; ++i) {
    common::RequestPayload request;
    request.method = "GET";
    request.path = "/queued";
    boost::asio::co_spawn(io, tunnel->Relay(std::move(request), 10s), boost::asio::detached);
  }
  boost::asio::co_spawn(io, tunnel->Probe(10s), boost::asio::detached);
  io.poll();
  const auto first = tunnel->PopOutgoing();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nullptr) << "the probe's ping must be the next thing written";
  const auto second = tunnel->PopOutgoing();
  ASSERT_TRUE(second && *second);
  EXPECT_THAT(**second, ::testing::HasSubstr("/queued"));
  tunnel->Close();
  io.run();
}

TEST(RelayTakeover, LoggedWithAddressesAndTokenFingerprints) {
  EXPECT_EQ(relay::TokenFingerprint("abc"), "ba7816bf");
  relay::RelayConfig config = TestConfig();
  config.logRequests = true;
  RunningRelay relay(config);
  ClientLoop loop;
  ASSERT_TRUE(loop.Register(relay.Port(), "held"));
  // The holder reads nothing, so it never answers the probe's ping.
  ::testing::internal::CaptureStdout();
  auto taker = loop.Connect(relay.Port());
  ASSERT_TRUE(taker);
  const std::string type = loop.Run(taker->Register("other-token", "held")).type;
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(type, "registered");
  EXPECT_THAT(log, ::testing::HasSubstr("subdomain held taken over: holder 127.0.0.1 (token " +
                                        relay::TokenFingerprint("good-token") + ")"));
  EXPECT_THAT(log, ::testing::HasSubstr("new holder 127.0.0.1 (token " + relay::TokenFingerprint("other-token") + ")"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("good-token")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("other-token")));
}

TEST(RelayTunnelOptions, QueueAndBufferedLimitFlags) {
  const std::vector<std::string> none;
  const relay::RelayOptions defaults = *relay::ParseRelayCommandLine(none).options;
  EXPECT_EQ(defaults.maxQueue, 32ull << 20);
  EXPECT_EQ(defaults.maxMemory, 32ull << 20);
  const std::vector<std::string> set = {"-max-queue", "8MiB", "-max-memory=1GiB"};
  const relay::RelayOptions given = *relay::ParseRelayCommandLine(set).options;
  EXPECT_EQ(given.maxQueue, 8ull << 20);
  EXPECT_EQ(given.maxMemory, 1ull << 30);
  // The older name of the same bound.
  const std::vector<std::string> older = {"-max-buffered=2MiB"};
  EXPECT_EQ(relay::ParseRelayCommandLine(older).options->maxMemory, 2ull << 20);
  for (const std::string flag : {"-max-queue=0", "-max-memory=0", "-max-buffered=0", "-max-memory=1TiB"}) {
    const std::vector<std::string> bad = {flag};
    EXPECT_EQ(relay::ParseRelayCommandLine(bad).exitStatus, 2) << flag;
  }
}

// A multiplexed tunnel that breaks the protocol in a way that ends the whole connection (RFC 9113
// §5.4.1) loses its WebSocket and its name at once, and the visitor it was serving learns at once.
class ConnectionErrorOnLoops : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ConnectionErrorOnLoops, ClosesTheTunnelFreesTheNameAndAnswersTheVisitorInFlight) {
  relay::RelayConfig config = TestConfig();
  config.loops = GetParam();
  // Far beyond every wait below: a 504 can never be the answer the visitor gets.
  config.requestTimeout = 120s;
  RunningRelay relay(config);
  ClientLoop loop;
  const struct {
    std::string name;
    std::string frame;
    std::uint32_t error;
  } cases[] = {
      {"headers on a stream the relay never opened", h2::MakeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 3, "\x88"),
       h2::kProtocolError},
      {"a header block that cannot be decoded", h2::MakeFrame(h2::kHeaders, h2::kEndHeaders, 1, "\xff\xff\xff\xff"),
       h2::kCompressionError},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "hostile" + std::to_string(++n);
    h2::Peer peer(loop, relay.Port(), name);
    ASSERT_TRUE(peer.Switched());
    RawConn visitor(relay.Port());
    ASSERT_TRUE(visitor.Send("GET /in-flight HTTP/1.1\r\nHost: " + HostFor(name, relay.Port()) + "\r\n\r\n"));
    ASSERT_TRUE(peer.ReadUntil([](const auto& frames) { return h2::HasFrame(frames, h2::kHeaders, 1); }));

    ASSERT_TRUE(peer.Send(c.frame));
    // Our peer keeps reading, so it would answer a probe: only the close can free the name.
    EXPECT_TRUE(peer.ReadToClose()) << "the WebSocket stayed open";
    EXPECT_EQ(h2::GoawayError(peer.Received()), c.error) << "the GOAWAY says why";
    EXPECT_TRUE(visitor.ReadUntil("\r\n\r\n"));
    EXPECT_THAT(visitor.Statuses(), ::testing::ElementsAre(502)) << visitor.Received();

    ServingTunnel successor = loop.Serve(relay.Port(), name);
    ASSERT_TRUE(successor) << "the name is free at once";
    const HttpReply served = loop.Run(SendHttp(relay.Port(), {.target = "/next", .host = HostFor(name, relay.Port())}));
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(served.Header("X-Path"), "/next");
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, ConnectionErrorOnLoops, ::testing::Values(1, 2, 4));

}  // namespace
}  // namespace relaytest
