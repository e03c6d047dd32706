// Two relays of one cluster in this process, each on three event loops, a real redis-server:
// registrations, passed-on connections and lease renewals cross loops and relays at once (run
// under ThreadSanitizer with the concurrency tests).

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "redis/redis_server.h"
#include "relay_harness.h"
#include "testing/wait.h"

// g++ 12 warns about members left out of designated initializers even though they have
// defaults; the calls below name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

using namespace std::chrono_literals;

std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

relay::RelayConfig ClusterConfig(const redistest::RedisServer& redis) {
  relay::RelayConfig config = TestConfig();
  config.redisUrl = redis.Url();
  config.nodeAddress = "127.0.0.1:" + std::to_string(FreePort());
  config.clusterSecret = "shared by both relays";
  config.leaseTime = 1500ms;
  return config;
}

// Runs a command against the test's Redis with the redis-cli that comes with the server.
std::string RedisCli(const redistest::RedisServer& redis, const std::string& args) {
  const std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(redis.Port()) + " " + args + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class ClusterLoops : public ::testing::Test {
 protected:
  // Both relays have their Redis connection before anything registers.
  void SetUp() override {
    ASSERT_TRUE(redis_.Running()) << redis_.Failure();
    for (const RunningRelay* relay : {&a_, &b_}) {
      const std::uint16_t port = relay->Port();
      ASSERT_TRUE(testutil::Eventually([&] {
        const HttpReply health = loop_.Run(SendHttp(port, {.target = "/healthz", .host = "127.0.0.1"}));
        return health.body.find("\"redis\":\"up\"") != std::string::npos;
      }, 10s));
    }
  }

  redistest::RedisServer redis_;
  RunningRelay a_{ClusterConfig(redis_)};
  RunningRelay b_{ClusterConfig(redis_)};
  ClientLoop loop_;
};

TEST_F(ClusterLoops, VisitorsOfBothRelaysReachATunnelOnOneOfThem) {
  ServingTunnel tunnel = loop_.Serve(a_.Port(), "app");
  ASSERT_TRUE(tunnel);
  // Eight visitors on each relay at once, five requests each on one connection.
  std::vector<std::future<std::vector<HttpReply>>> visitors;
  for (int v = 0; v < 16; ++v) {
    const std::uint16_t port = v % 2 ? b_.Port() : a_.Port();
    std::vector<HttpCall> calls;
    for (int i = 0; i < 5; ++i)
      calls.push_back({.method = "POST", .target = "/v" + std::to_string(v) + "/" + std::to_string(i),
                       .host = HostFor("app", port), .body = "body " + std::to_string(i)});
    visitors.push_back(loop_.Start(HttpCalls(port, std::move(calls))));
  }
  for (int v = 0; v < 16; ++v) {
    const std::vector<HttpReply> replies = visitors[v].get();
    ASSERT_EQ(replies.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(replies[i].status, 200u) << "visitor " << v << " request " << i;
      EXPECT_EQ(replies[i].Header("X-Path"), "/v" + std::to_string(v) + "/" + std::to_string(i));
      EXPECT_EQ(replies[i].body, "body " + std::to_string(i));
    }
  }
  EXPECT_EQ(tunnel.Seen().size(), 80u);
}

TEST_F(ClusterLoops, OneOfTwoRegistrationsOnDifferentRelaysWins) {
  auto first = loop_.Run(WsTunnel::Connect(a_.Port()));
  auto second = loop_.Run(WsTunnel::Connect(b_.Port()));
  ASSERT_TRUE(first && second);
  auto one = loop_.Start(first->Register("good-token", "race"));
  auto other = loop_.Start(second->Register("good-token", "race"));
  const common::Message x = one.get();
  const common::Message y = other.get();
  EXPECT_NE(x.type == common::kTypeRegistered, y.type == common::kTypeRegistered) << x.payload << " / " << y.payload;
  const common::Message& refused = x.type == common::kTypeRegistered ? y : x;
  EXPECT_EQ(ErrorOf(refused).message, "subdomain taken");
}

TEST_F(ClusterLoops, ANameAnotherRelayTookEndsItsTunnelHere) {
  ServingTunnel tunnel = loop_.Serve(a_.Port(), "taken");
  ASSERT_TRUE(tunnel);
  ASSERT_NE(RedisCli(redis_, "GET pontivex:name:taken"), "");
  // Another relay's claim, as after a partition that outlasted the lease.
  ASSERT_EQ(RedisCli(redis_, "SET pontivex:name:taken 127.0.0.1:1"), "OK");
  // The next renewal finds it: the tunnel here ends, and the claim stays the other relay's.
  EXPECT_EQ(tunnel.serving.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(RedisCli(redis_, "GET pontivex:name:taken"), "127.0.0.1:1");
}

TEST_F(ClusterLoops, AnEndedTunnelReleasesItsName) {
  {
    ServingTunnel tunnel = loop_.Serve(b_.Port(), "brief");
    ASSERT_TRUE(tunnel);
    ASSERT_NE(RedisCli(redis_, "GET pontivex:name:brief"), "");
    tunnel.Seen();  // hangs up
  }
  EXPECT_TRUE(testutil::Eventually([&] { return RedisCli(redis_, "EXISTS pontivex:name:brief") == "0"; }, 3s));
  // Free at once for a client on the other relay, long before the lease would have run out.
  ServingTunnel again = loop_.Serve(a_.Port(), "brief");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace relaytest
