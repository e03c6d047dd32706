// What a public connection holds while it waits, and what the relay gives back: many idle
// connections, each served once it speaks (on 1, 2 and 4 loops); heads far larger than the
// first read, with what follows them in the same bytes; the head time-out for connections that
// say nothing or too little; and memory freed after a burst of large answers returned to the
// system by the relay program.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "raw_conn.h"
#include "relay_harness.h"
#include "support/http_text.h"
#include "testing/wait.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;

std::string Get(const std::string& host, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// ---- idle connections ----------------------------------------------------------------------

class IdleConnections : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IdleConnections, EachIsServedWhenItSpeaksAndAgainAfterItsAnswer) {
  relay::RelayConfig config = TestConfig();
  config.loops = GetParam();
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel tunnel = loop.Serve(relay.Port(), "app");
  ASSERT_TRUE(tunnel);
  const std::string host = HostFor("app", relay.Port());

  // All open and silent first, so each waits with nothing read; then they speak, the last
  // opened first, and each is answered on its own connection.
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<RawConn>(relay.Port()));
    ASSERT_TRUE(conns.back()->Connected()) << i;
  }
  for (int round = 0; round < 2; ++round) {
    // The second round: every connection has had an answer and waits again.
    for (int i = kConnections - 1; i >= 0; --i)
      ASSERT_TRUE(conns[i]->Send(Get(host, "/" + std::to_string(round) + "/" + std::to_string(i)))) << i;
    for (int i = 0; i < kConnections; ++i) {
      const std::string path = "/" + std::to_string(round) + "/" + std::to_string(i);
      ASSERT_TRUE(conns[i]->ReadUntil("X-Path: " + path + "\r\n")) << i << ": " << conns[i]->Received();
      EXPECT_EQ(conns[i]->Statuses().size(), std::size_t(round + 1)) << i << ": " << conns[i]->Received();
    }
  }
  for (auto& c : conns)
    for (int status : c->Statuses()) EXPECT_EQ(status, 200);
  EXPECT_EQ(tunnel.Seen().size(), std::size_t(2 * kConnections));
}

INSTANTIATE_TEST_SUITE_P(Loops, IdleConnections, ::testing::Values(1, 2, 4));

// ---- heads larger than the first read ------------------------------------------------------

std::vector<std::string> HeaderValues(const common::RequestPayload& r, std::string_view name) {
  if (!r.headers) return {};
  for (const auto& [n, v] : *r.headers)
    if (support::EqualFold(n, name)) return v ? *v : std::vector<std::string>{};
  return {};
}

TEST(LargeHeads, ParseWholeAndKeepWhatFollowsThemInTheSameBytes) {
  RunningRelay relay(TestConfig());
  ClientLoop loop;
  const std::string host = HostFor("app", relay.Port());
  const std::string pad(60 * 1024, 'p');
  std::string manyFields;
  for (int i = 0; i < 500; ++i) manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";

  struct Case {
    const char* name;
    std::string bytes;               // sent in one write
    std::vector<std::string> paths;  // the requests the tunnel must see, in order
    std::string body;                // the first request's body as the tunnel sees it
  };
  const std::vector<Case> cases = {
      {"one long field", "GET /long HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + pad + "\r\n\r\n", {"/long"}, ""},
      {"many fields", "GET /many HTTP/1.1\r\nHost: " + host + "\r\n" + manyFields + "\r\n", {"/many"}, ""},
      {"body in the same write",
       "POST /post HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 11\r\nX-Pad: " + pad + "\r\n\r\nhello world",
       {"/post"},
       "hello world"},
      {"pipelined request behind it",
       "GET /first HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + pad + "\r\n\r\n" + Get(host, "/second"),
       {"/first", "/second"},
       ""},
  };
  ServingTunnel tunnel = loop.Serve(relay.Port(), "app");
  ASSERT_TRUE(tunnel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(relay.Port());
    ASSERT_TRUE(conn.Send(c.bytes));
    ASSERT_TRUE(conn.ReadUntil("X-Path: " + c.paths.back() + "\r\n")) << conn.Received();
    EXPECT_EQ(conn.Statuses(), std::vector<int>(c.paths.size(), 200));
  }
  const std::vector<common::RequestPayload> seen = tunnel.Seen();
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(next + c.paths.size(), seen.size());
    const common::RequestPayload& first = seen[next];
    for (const std::string& path : c.paths) EXPECT_EQ(seen[next++].path, path);
    EXPECT_EQ(first.body ? *first.body : std::string(), c.body);
    if (c.bytes.find("X-Pad") != std::string::npos) {
      EXPECT_EQ(HeaderValues(first, "X-Pad"), std::vector{pad});
    }
    if (c.bytes.find("X-Field-499") != std::string::npos) {
      EXPECT_EQ(HeaderValues(first, "X-Field-499"), std::vector{std::string(100, 'f')});
    }
  }
  EXPECT_EQ(next, seen.size());
}

// ---- the head time-out ---------------------------------------------------------------------

TEST(HeadTimeout, ClosesConnectionsThatSayNothingOrTooLittle) {
  relay::RelayConfig config = TestConfig();
  config.headerTimeout = 300ms;
  RunningRelay relay(config);
  ClientLoop loop;
  ServingTunnel tunnel = loop.Serve(relay.Port(), "app");
  ASSERT_TRUE(tunnel);
  const std::string host = HostFor("app", relay.Port());

  struct Case {
    const char* name;
    std::string first;   // sent at once; answered when it is a whole request
    std::string answer;  // what must arrive before the connection ends ("": nothing at all)
  };
  const std::vector<Case> cases = {
      {"silent from the start", "", ""},
      {"a head never finished", "GET /slow HTTP/1.1\r\nHost: " + host + "\r\nX-Half", ""},
      {"silent after an answer", Get(host, "/once"), "X-Path: /once\r\n"},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const Case& c : cases) {
    conns.push_back(std::make_unique<RawConn>(relay.Port()));
    ASSERT_TRUE(conns.back()->Connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(conns.back()->Send(c.first));
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(conns[i]->ReadToEnd()) << "still open";
    if (cases[i].answer.empty()) {
      EXPECT_EQ(conns[i]->Received(), "");
    } else {
      EXPECT_NE(conns[i]->Received().find(cases[i].answer), std::string::npos) << conns[i]->Received();
    }
  }
}

// ---- memory given back after a burst -------------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// A few large uploads at once to a tunnel of the JSON protocol, which the relay takes whole
// before it sends them on, take the relay program well above its idle size (its budget is set
// high enough to let them); its allocator keeps freed pages unless asked.
TEST(FreedMemory, GoesBackToTheSystemAfterLargeUploads) {
  ChildProcess relay({RelayBinary(), "-dev", "-listen", "127.0.0.1:0", "-threads", "2", "-max-memory", "512MiB"});
  const std::uint16_t port = ListenPort(relay);
  ASSERT_NE(port, 0) << relay.Output();
  constexpr std::size_t kBody = 30u << 20;
  ClientLoop loop;
  ServingTunnel tunnel = loop.Serve(port, "big", [](const common::RequestPayload& r) {
    common::ResponsePayload res = EchoResponse(r);
    if (r.path == "/big") res.body = common::MakeBody(std::to_string(r.body ? r.body->size() : 0));
    return Action{res};
  });
  ASSERT_TRUE(tunnel);
  HttpCall small;
  small.host = HostFor("big", port);
  small.target = "/small";
  ASSERT_EQ(loop.Run(SendHttp(port, small)).status, 200u);
  const std::uint64_t idleKiB = ResidentKiB(relay.Pid());
  ASSERT_GT(idleKiB, 0u);

  HttpCall big = small;
  big.method = "POST";
  big.target = "/big";
  big.body = std::string(kBody, 'b');
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(loop.Start(SendHttp(port, big)));
  // The largest resident set seen while the answers pass.
  std::uint64_t peakKiB = 0;
  for (auto& reply : replies) {
    while (reply.wait_for(5ms) != std::future_status::ready) peakKiB = std::max(peakKiB, ResidentKiB(relay.Pid()));
    const HttpReply r = reply.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::to_string(kBody));
  }
  peakKiB = std::max(peakKiB, ResidentKiB(relay.Pid()));
  EXPECT_GT(peakKiB, idleKiB + (kBody >> 10)) << "the uploads never made the relay grow: nothing to give back";
  EXPECT_TRUE(testutil::Eventually([&] { return ResidentKiB(relay.Pid()) < 2 * idleKiB; }, 20s))
      << ResidentKiB(relay.Pid()) << " KiB resident, " << idleKiB << " KiB when idle";
}
#endif

}  // namespace
}  // namespace relaytest
