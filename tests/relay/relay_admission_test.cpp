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
bool Served(RawConn& conn) {
  return conn.Send("GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n") && conn.ReadUntil("HTTP/1.1 404");
}

// Whether the relay closed this connection without a word.
bool ClosedSilently(RawConn& conn) { return conn.ReadToEnd() && conn.Received().empty(); }

int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(RelayConnectionCaps, PerAddressAndInTotal) {
  relay::RelayConfig config = TestConfig();
  config.maxConnectionsPerAddress = 2;
  config.maxConnections = 3;
  RunningRelay relay(config);

  auto first = std::make_unique<RawConn>(relay.Port(), "127.0.0.1");
  RawConn second(relay.Port(), "127.0.0.1");
  ASSERT_TRUE(Served(*first));
  ASSERT_TRUE(Served(second));
  RawConn thirdFromSame(relay.Port(), "127.0.0.1");
  EXPECT_TRUE(ClosedSilently(thirdFromSame)) << "a third connection from one address";

  RawConn otherAddress(relay.Port(), "127.0.0.2");
  EXPECT_TRUE(Served(otherAddress)) << "another address has its own allowance";
  RawConn overTotal(relay.Port(), "127.0.0.3");
  EXPECT_TRUE(ClosedSilently(overTotal)) << "a fourth connection in all";

  // A closed connection gives its place back.
  first.reset();
  EXPECT_TRUE(Eventually([&] {
    RawConn again(relay.Port(), "127.0.0.1");
    return Served(again);
  }));
}

TEST(RelayTokenLimit, LiveTunnelsPerTokenAreCapped) {
  relay::RelayConfig config = TestConfig();
  config.maxTunnelsPerToken = 2;
  RunningRelay relay(config);
  ClientLoop loop;
  // None of these tunnels reads, so none answers a probe.
  auto one = loop.Register(relay.Port(), "one");
  auto two = loop.Register(relay.Port(), "");
  ASSERT_TRUE(one && two);

  for (const std::string& name : {std::string("three"), std::string()}) {
    auto over = loop.Connect(relay.Port());
    const common::Message refused = loop.Run(over->Register("good-token", name));
    EXPECT_EQ(refused.type, "error") << "name '" << name << "'";
    EXPECT_EQ(ErrorOf(refused).message, "too many tunnels for this token");
  }
  auto otherToken = loop.Connect(relay.Port());
  EXPECT_EQ(loop.Run(otherToken->Register("other-token", "three")).type, "registered");

  // A client coming back for its own name after losing its connection is no extra tunnel: the
  // silent holder "one" is replaced.
  auto back = loop.Connect(relay.Port());
  EXPECT_EQ(loop.Run(back->Register("good-token", "one")).type, "registered");

  // A tunnel that closes frees its place.
  two->HangUp();
  EXPECT_TRUE(Eventually([&] {
    auto next = loop.Connect(relay.Port());
    return loop.Run(next->Register("good-token", "four")).type == "registered";
  }));
}

TEST(RelayRegistrationThrottle, RepeatedFailuresFromOneAddressAreSlowedAndLogged) {
  relay::RelayConfig config = TestConfig();
  config.logRequests = true;
  config.registerDeadline = 10s;
  RunningRelay relay(config);
  ClientLoop loop;
  ::testing::internal::CaptureStdout();
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 5; ++i) {
    auto t = loop.Connect(relay.Port());
    const auto start = Clock::now();
    const common::Message answer = loop.Run(t->Register("wrong-token", "x"));
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    EXPECT_EQ(ErrorOf(answer).message, "invalid token");
  }
  // The right token still gets in, without a wait, and clears the address's record.
  auto right = loop.Connect(relay.Port());
  EXPECT_EQ(loop.Run(right->Register("good-token", "x")).type, "registered");
  const std::string log = ::testing::internal::GetCapturedStdout();
  // Three failures are free; then the verdict on each wrong token waits 250 ms, then 500 ms, and
  // so on.
  EXPECT_GE(took[3], 250ms);
  EXPECT_GE(took[4], 500ms);
  EXPECT_THAT(log, HasSubstr("registration from 127.0.0.1 refused: invalid token (1 failed registrations from this address)"));
  EXPECT_THAT(log, HasSubstr("refused: invalid token (5 failed registrations from this address)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("wrong-token")));
}

// Wrong tokens sent side by side from one address: one is checked at a time and the rest are
// refused at once, so the throttle's waits pace every guess however many connections make them;
// a right token afterwards is served. The turn is shared by all loops.
class RegistrationFloodOnLoops : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RegistrationFloodOnLoops, OneTokenCheckAtATimePerAddress) {
  relay::RelayConfig config = TestConfig();
  config.loops = GetParam();
  config.registerDeadline = 30s;
  RunningRelay relay(config);
  ClientLoop loop;
  constexpr int kFlood = 200;
  // Every connection is made first, so that the registrations arrive together.
  std::vector<std::shared_ptr<WsTunnel>> guessers;
  for (int i = 0; i < kFlood; ++i) {
    guessers.push_back(loop.Connect(relay.Port()));
    ASSERT_TRUE(guessers.back());
  }
  std::vector<std::future<common::Message>> answers;
  for (const auto& guesser : guessers) answers.push_back(loop.Start(guesser->Register("wrong-token", "guess")));
  int checked = 0;
  int refused = 0;
  for (auto& answer : answers) {
    const common::Message m = answer.get();
    const std::string text = ErrorOf(m).message;
    if (text == "invalid token") ++checked;
    else if (text == "another registration from this address is being checked; try again shortly") ++refused;
    else ADD_FAILURE() << "answered \"" << m.type << "\": " << text;
  }
  EXPECT_EQ(checked + refused, kFlood);
  EXPECT_GE(checked, 1);
  // Side by side, all 200 would be checked. One at a time, after three free failures each check
  // holds the turn for 250 ms, then 500 ms, and so on: only a few fit in while the flood lasts.
  EXPECT_LT(checked, kFlood / 4);

  auto right = loop.Connect(relay.Port());
  EXPECT_EQ(loop.Run(right->Register("good-token", "guess")).type, "registered");
}

INSTANTIATE_TEST_SUITE_P(Loops, RegistrationFloodOnLoops, ::testing::Values(1, 2, 4));

TEST(RelayTakeover, BusyHolderKeepsItsName) {
  relay::RelayConfig config = TestConfig();
  config.maxBody = 8 << 20;
  config.requestTimeout = 30s;
  // Room for every upload at once: the point here is the probe, not the memory bound.
  config.maxMemory = std::uint64_t{128} << 20;
  // The relay's own default: the holder must work through what is already in its socket buffers
  // (megabytes of uploads to decode and echo) before it reads the ping, which may take a loaded
  // machine longer than the other tests' short probe.
  config.probeTimeout = 3s;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel holder = loop.Serve(relay.Port(), "busy");
  ASSERT_TRUE(holder);

  // Uploads keep the holder's connection full while another token asks for the name.
  std::vector<std::future<HttpReply>> uploads;
  for (int i = 0; i < 6; ++i)
    uploads.push_back(loop.Start(SendHttp(
        relay.Port(), {.method = "POST", .target = "/up", .host = HostFor("busy", relay.Port()),
                       .body = std::string(4 << 20, 'u')})));
  auto taker = loop.Connect(relay.Port());
  const common::Message answer = loop.Run(taker->Register("other-token", "busy"));
  EXPECT_EQ(answer.type, "error");
  EXPECT_EQ(ErrorOf(answer).message, "subdomain taken");

  for (auto& upload : uploads) EXPECT_EQ(upload.get().status, 200u);
  const HttpReply after = loop.Run(SendHttp(relay.Port(), {.target = "/after", .host = HostFor("busy", relay.Port())}));
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.Header("X-Path"), "/after") << "the request went to the holder";
}

TEST(RelayMemoryBudget, ALoneBodyPastTheBoundHoldsItUntilItsTunnelHasIt) {
  relay::RelayConfig config = TestConfig();
  config.maxMemory = 1 << 20;
  config.maxBody = 8 << 20;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel tunnel = loop.Serve(relay.Port(), "app");
  ASSERT_TRUE(tunnel);
  const std::string host = "Host: app.localhost\r\n";

  // Alone, a body larger than the budget is let in; while it is being received, it holds the
  // budget.
  constexpr std::size_t kBig = 3 << 20;
  RawConn big(relay.Port());
  ASSERT_TRUE(big.Send("POST /big HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kBig) + "\r\n\r\n" +
                       std::string(kBig / 2, 'b')));
  // Once the relay has taken in what was sent, a small upload finds the budget held.
  ASSERT_TRUE(Eventually([&] {
    RawConn probe(relay.Port());
    return probe.Send("POST /probe HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello") &&
           probe.ReadUntil("\r\n") && probe.Statuses() == std::vector<int>{503};
  }));
  EXPECT_FALSE(big.Readable(0ms)) << big.Received();

  const struct {
    std::string name, request;
    std::string expected;
  } cases[] = {
      {"announced length", "POST /small HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n", "HTTP/1.1 503"},
      {"chunked", "POST /chunks HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\n" +
                      std::string(16, 'c') + "\r\n",
       "HTTP/1.1 503"},
      // A head waiting for its tunnel is held too, and past the bound it is no exception.
      {"no body", "GET /get HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 503"},
  };
  for (const auto& c : cases) {
    RawConn visitor(relay.Port());
    ASSERT_TRUE(visitor.Send(c.request));
    EXPECT_TRUE(visitor.ReadUntil(c.expected)) << c.name << ": " << visitor.Received();
  }

  // Once the big body is whole and on its way to the tunnel, the budget is free again.
  ASSERT_TRUE(big.Send(std::string(kBig - kBig / 2, 'b')));
  EXPECT_TRUE(big.ReadUntil("HTTP/1.1 200"));
  RawConn after(relay.Port());
  ASSERT_TRUE(after.Send("POST /after HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(after.ReadUntil("HTTP/1.1 200")) << after.Received();
}

TEST(RelayVisitors, RequestSentWhileTheFirstWaitsIsAnsweredInTurn) {
  relay::RelayConfig config = TestConfig();
  config.requestTimeout = 1s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto seen = std::make_shared<std::atomic<int>>(0);
  ServingTunnel tunnel = loop.Serve(relay.Port(), "app", [seen](const common::RequestPayload& r) {
    ++*seen;
    return r.path == "/never" ? Action{} : Action{EchoResponse(r)};
  });
  ASSERT_TRUE(tunnel);

  RawConn visitor(relay.Port());
  ASSERT_TRUE(visitor.Send("GET /never HTTP/1.1\r\nHost: app.localhost\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  // The watch for the visitor leaving reads these bytes; they must still make the next request.
  ASSERT_TRUE(visitor.Send("GET /second HTTP/1.1\r\nHost: app.localhost\r\n\r\n"));
  ASSERT_TRUE(visitor.ReadUntil("X-Path: /second"));
  EXPECT_EQ(visitor.Statuses(), (std::vector<int>{504, 200}));
}

TEST(RelayVisitors, LeavingVisitorsFreeTheirDescriptorsAtOnce) {
  relay::RelayConfig config = TestConfig();
  config.requestTimeout = 60s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto seen = std::make_shared<std::atomic<int>>(0);
  ServingTunnel tunnel = loop.Serve(relay.Port(), "mute", [seen](const common::RequestPayload&) {
    ++*seen;
    return Action{};  // never answers
  });
  ASSERT_TRUE(tunnel);
  const int idle = OpenDescriptors();

  constexpr int kVisitors = 200;
  {
    std::vector<std::unique_ptr<RawConn>> visitors;
    for (int i = 0; i < kVisitors; ++i) {
      visitors.push_back(std::make_unique<RawConn>(relay.Port()));
      ASSERT_TRUE(visitors.back()->Send("GET /wait HTTP/1.1\r\nHost: mute.localhost\r\n\r\n"));
    }
    ASSERT_TRUE(Eventually([&] { return seen->load() == kVisitors; }, 10s));
  }
  // Every visitor has closed its end; the relay closes its own long before the 60 s time-out.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= idle; })) << OpenDescriptors() << " open, " << idle
                                                                     << " when idle";

  // A visitor that stays is still answered.
  RawConn stays(relay.Port());
  ASSERT_TRUE(stays.Send("GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"));
  EXPECT_TRUE(stays.ReadUntil("HTTP/1.1 404"));
}

}  // namespace
}  // namespace relaytest
