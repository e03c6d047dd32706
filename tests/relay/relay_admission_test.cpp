// Who may hold what on the relay: connections capped in total and per remote address, live
// tunnels capped per token, failed registrations slowed down per address, a busy holder keeping
// its name, and visitors that leave freeing their descriptors at once.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_conn.h"
#include "relay_harness.h"
#include "testing/wait.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Eventually;
using Clock = std::chrono::steady_clock;

// Whether the relay serves this connection: a request to a name nobody holds gets its 404.
bool served(RawConn& conn) {
  return conn.send("GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n") && conn.readUntil("HTTP/1.1 404");
}

// Whether the relay closed this connection without a word.
bool closedSilently(RawConn& conn) { return conn.readToEnd() && conn.received().empty(); }

int openDescriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(RelayConnectionCaps, PerAddressAndInTotal) {
  relay::RelayConfig config = testConfig();
  config.maxConnectionsPerAddress = 2;
  config.maxConnections = 3;
  RunningRelay relay(config);

  auto first = std::make_unique<RawConn>(relay.port(), "127.0.0.1");
  RawConn second(relay.port(), "127.0.0.1");
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(second));
  RawConn thirdFromSame(relay.port(), "127.0.0.1");
  EXPECT_TRUE(closedSilently(thirdFromSame)) << "a third connection from one address";

  RawConn otherAddress(relay.port(), "127.0.0.2");
  EXPECT_TRUE(served(otherAddress)) << "another address has its own allowance";
  RawConn overTotal(relay.port(), "127.0.0.3");
  EXPECT_TRUE(closedSilently(overTotal)) << "a fourth connection in all";

  // A closed connection gives its place back.
  first.reset();
  EXPECT_TRUE(Eventually([&] {
    RawConn again(relay.port(), "127.0.0.1");
    return served(again);
  }));
}

TEST(RelayTokenLimit, LiveTunnelsPerTokenAreCapped) {
  relay::RelayConfig config = testConfig();
  config.maxTunnelsPerToken = 2;
  RunningRelay relay(config);
  ClientLoop loop;
  // None of these tunnels reads, so none answers a probe.
  auto one = loop.Register(relay.port(), "one");
  auto two = loop.Register(relay.port(), "");
  ASSERT_TRUE(one && two);

  for (const std::string& name : {std::string("three"), std::string()}) {
    auto over = loop.connect(relay.port());
    const common::Message refused = loop.run(over->Register("good-token", name));
    EXPECT_EQ(refused.Type, "error") << "name '" << name << "'";
    EXPECT_EQ(errorOf(refused).Message, "too many tunnels for this token");
  }
  auto otherToken = loop.connect(relay.port());
  EXPECT_EQ(loop.run(otherToken->Register("other-token", "three")).Type, "registered");

  // A client coming back for its own name after losing its connection is no extra tunnel: the
  // silent holder "one" is replaced.
  auto back = loop.connect(relay.port());
  EXPECT_EQ(loop.run(back->Register("good-token", "one")).Type, "registered");

  // A tunnel that closes frees its place.
  two->hangUp();
  EXPECT_TRUE(Eventually([&] {
    auto next = loop.connect(relay.port());
    return loop.run(next->Register("good-token", "four")).Type == "registered";
  }));
}

TEST(RelayRegistrationThrottle, RepeatedFailuresFromOneAddressAreSlowedAndLogged) {
  relay::RelayConfig config = testConfig();
  config.logRequests = true;
  config.registerDeadline = 10s;
  RunningRelay relay(config);
  ClientLoop loop;
  ::testing::internal::CaptureStdout();
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 5; ++i) {
    auto t = loop.connect(relay.port());
    const auto start = Clock::now();
    const common::Message answer = loop.run(t->Register("wrong-token", "x"));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    EXPECT_EQ(errorOf(answer).Message, "invalid token");
  }
  // The right token still gets in, after the wait, and clears the address's record.
  auto right = loop.connect(relay.port());
  EXPECT_EQ(loop.run(right->Register("good-token", "x")).Type, "registered");
  const std::string log = ::testing::internal::GetCapturedStdout();
  // Three failures are free; then each attempt waits 250 ms, then 500 ms, and so on.
  EXPECT_GE(took[3], 250ms);
  EXPECT_GE(took[4], 500ms);
  EXPECT_THAT(log, HasSubstr("registration from 127.0.0.1 refused: invalid token (1 failed registrations from this address)"));
  EXPECT_THAT(log, HasSubstr("refused: invalid token (5 failed registrations from this address)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("wrong-token")));
}

TEST(RelayTakeover, BusyHolderKeepsItsName) {
  relay::RelayConfig config = testConfig();
  config.maxBody = 8 << 20;
  config.requestTimeout = 30s;
  // The relay's own default: the holder must work through what is already in its socket buffers
  // (megabytes of uploads to decode and echo) before it reads the ping, which may take a loaded
  // machine longer than the other tests' short probe.
  config.probeTimeout = 3s;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel holder = loop.Serve(relay.port(), "busy");
  ASSERT_TRUE(holder);

  // Uploads keep the holder's connection full while another token asks for the name.
  std::vector<std::future<HttpReply>> uploads;
  for (int i = 0; i < 6; ++i)
    uploads.push_back(loop.start(httpCall(
        relay.port(), {.method = "POST", .target = "/up", .host = hostFor("busy", relay.port()),
                       .body = std::string(4 << 20, 'u')})));
  auto taker = loop.connect(relay.port());
  const common::Message answer = loop.run(taker->Register("other-token", "busy"));
  EXPECT_EQ(answer.Type, "error");
  EXPECT_EQ(errorOf(answer).Message, "subdomain taken");

  for (auto& upload : uploads) EXPECT_EQ(upload.get().status, 200u);
  const HttpReply after = loop.run(httpCall(relay.port(), {.target = "/after", .host = hostFor("busy", relay.port())}));
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.header("X-Path"), "/after") << "the request went to the holder";
}

TEST(RelayBodyBudget, BodiesBeingReceivedShareOneBound) {
  relay::RelayConfig config = testConfig();
  config.maxBuffered = 1 << 20;
  config.maxBody = 8 << 20;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel tunnel = loop.Serve(relay.port(), "app");
  ASSERT_TRUE(tunnel);
  const std::string host = "Host: app.localhost\r\n";

  // Alone, a body larger than the budget is let in; while it is being received, it holds the
  // budget.
  constexpr std::size_t kBig = 3 << 20;
  RawConn big(relay.port());
  ASSERT_TRUE(big.send("POST /big HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kBig) + "\r\n\r\n" +
                       std::string(kBig / 2, 'b')));
  // Once the relay has taken in what was sent, a small upload finds the budget held.
  ASSERT_TRUE(Eventually([&] {
    RawConn probe(relay.port());
    return probe.send("POST /probe HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello") &&
           probe.readUntil("\r\n") && probe.statuses() == std::vector<int>{503};
  }));
  EXPECT_FALSE(big.readable(0ms)) << big.received();

  const struct {
    std::string name, request;
    std::string expected;
  } cases[] = {
      {"announced length", "POST /small HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n", "HTTP/1.1 503"},
      {"chunked", "POST /chunks HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\n" +
                      std::string(16, 'c') + "\r\n",
       "HTTP/1.1 503"},
      {"no body", "GET /get HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    RawConn visitor(relay.port());
    ASSERT_TRUE(visitor.send(c.request));
    EXPECT_TRUE(visitor.readUntil(c.expected)) << c.name << ": " << visitor.received();
  }

  // Once the big body is whole and on its way to the tunnel, the budget is free again.
  ASSERT_TRUE(big.send(std::string(kBig - kBig / 2, 'b')));
  EXPECT_TRUE(big.readUntil("HTTP/1.1 200"));
  RawConn after(relay.port());
  ASSERT_TRUE(after.send("POST /after HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(after.readUntil("HTTP/1.1 200")) << after.received();
}

TEST(RelayVisitors, RequestSentWhileTheFirstWaitsIsAnsweredInTurn) {
  relay::RelayConfig config = testConfig();
  config.requestTimeout = 1s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto seen = std::make_shared<std::atomic<int>>(0);
  ServingTunnel tunnel = loop.Serve(relay.port(), "app", [seen](const common::RequestPayload& r) {
    ++*seen;
    return r.Path == "/never" ? Action{} : Action{echoResponse(r)};
  });
  ASSERT_TRUE(tunnel);

  RawConn visitor(relay.port());
  ASSERT_TRUE(visitor.send("GET /never HTTP/1.1\r\nHost: app.localhost\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  // The watch for the visitor leaving reads these bytes; they must still make the next request.
  ASSERT_TRUE(visitor.send("GET /second HTTP/1.1\r\nHost: app.localhost\r\n\r\n"));
  ASSERT_TRUE(visitor.readUntil("X-Path: /second"));
  EXPECT_EQ(visitor.statuses(), (std::vector<int>{504, 200}));
}

TEST(RelayVisitors, LeavingVisitorsFreeTheirDescriptorsAtOnce) {
  relay::RelayConfig config = testConfig();
  config.requestTimeout = 60s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto seen = std::make_shared<std::atomic<int>>(0);
  ServingTunnel tunnel = loop.Serve(relay.port(), "mute", [seen](const common::RequestPayload&) {
    ++*seen;
    return Action{};  // never answers
  });
  ASSERT_TRUE(tunnel);
  const int idle = openDescriptors();

  constexpr int kVisitors = 200;
  {
    std::vector<std::unique_ptr<RawConn>> visitors;
    for (int i = 0; i < kVisitors; ++i) {
      visitors.push_back(std::make_unique<RawConn>(relay.port()));
      ASSERT_TRUE(visitors.back()->send("GET /wait HTTP/1.1\r\nHost: mute.localhost\r\n\r\n"));
    }
    ASSERT_TRUE(Eventually([&] { return seen->load() == kVisitors; }, 10s));
  }
  // Every visitor has closed its end; the relay closes its own long before the 60 s time-out.
  EXPECT_TRUE(Eventually([&] { return openDescriptors() <= idle; })) << openDescriptors() << " open, " << idle
                                                                     << " when idle";

  // A visitor that stays is still answered.
  RawConn stays(relay.port());
  ASSERT_TRUE(stays.send("GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"));
  EXPECT_TRUE(stays.readUntil("HTTP/1.1 404"));
}

}  // namespace
}  // namespace relaytest
