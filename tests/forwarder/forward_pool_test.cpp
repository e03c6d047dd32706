// Pooled upstream connections: a socket stays registered with the loop while its connection
// idles between exchanges, and must be let go exactly when the pool closes it, because the next
// socket usually gets the same descriptor number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "harness.h"
#include "testing/upstream_server.h"
#include "testing/wait.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

// Short, so that a socket the loop no longer hears fails the test quickly instead of hanging.
client::forwarder::ProxyOptions ShortTimeout() {
  client::forwarder::ProxyOptions options;
  options.timeout = std::chrono::seconds(3);
  return options;
}

std::string Filler(std::size_t n, char c) { return std::string(n, c); }

TEST(ForwardPool, OneConnectionCarriesManyExchangesOfEveryShape) {
  // Large bodies both ways make curl wait for readability and writability more than once per
  // exchange on the reused socket; empty ones end without waiting for a body at all.
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target == "/big") return Reply{200, {}, Filler(300 * 1024, 'b')};
    if (req.target == "/empty") return Reply{204, {}, ""};
    return Reply{200, {}, req.method + " " + req.target + " " + std::to_string(req.body.size())};
  });
  Harness h(OneRule("/", upstream.Port()), ShortTimeout());
  const std::string upload = Filler(200 * 1024, 'u');
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("exchange " + std::to_string(i));
    switch (i % 4) {
      case 0: {
        ForwardResult r = h.Forward(Request("GET", "/n" + std::to_string(i)));
        EXPECT_EQ(BodyOf(r), "GET /n" + std::to_string(i) + " 0");
        break;
      }
      case 1: {
        ForwardResult r = h.Forward(Request("GET", "/big"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(BodyOf(r), Filler(300 * 1024, 'b'));
        break;
      }
      case 2: {
        ForwardResult r = h.Forward(Request("POST", "/up", {}, upload));
        EXPECT_EQ(BodyOf(r), "POST /up " + std::to_string(upload.size()));
        break;
      }
      default: {
        ForwardResult r = h.Forward(Request("GET", "/empty"));
        EXPECT_EQ(r.status, 204);
        EXPECT_EQ(BodyOf(r), "");
        break;
      }
    }
  }
  EXPECT_EQ(upstream.Connections(), 1);
}

// How the upstream ends its side after answering.
enum class Ending { kKeepAlive, kAnnouncedClose, kSilentClose };

TEST(ForwardPool, ClosedConnectionsAreReplacedUnderTheSameDescriptorNumbers) {
  // The exchange number picks the ending, so the handler needs no shared state.
  const auto endingOf = [](const std::string& target) {
    const int n = std::stoi(target.substr(1));
    return n % 3 == 1 ? Ending::kAnnouncedClose : n % 3 == 2 ? Ending::kSilentClose : Ending::kKeepAlive;
  };
  UpstreamServer upstream([&](const RawRequest& req) {
    const std::string body = "answer " + req.target;
    switch (endingOf(req.target)) {
      case Ending::kAnnouncedClose: {
        Reply reply{200, {}, body};
        reply.close = true;  // "Connection: close": the connection is not pooled
        return reply;
      }
      case Ending::kSilentClose: {
        // Looks reusable, so it is pooled; the upstream then hangs up while it idles.
        Reply reply;
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return reply;
      }
      case Ending::kKeepAlive:
        break;
    }
    return Reply{200, {}, body};
  });
  Harness h(OneRule("/", upstream.Port()), ShortTimeout());
  constexpr int kExchanges = 30;
  int closes = 0;
  int hangUps = 0;
  for (int i = 0; i < kExchanges; ++i) {
    const std::string target = std::string("/").append(std::to_string(i));
    SCOPED_TRACE(target);
    ForwardResult r = h.Forward(Request("GET", target));
    ASSERT_EQ(r.status, 200) << BodyOf(r);
    EXPECT_EQ(BodyOf(r), "answer " + target);
    if (endingOf(target) != Ending::kKeepAlive) {
      if (i + 1 < kExchanges) ++closes;
      ++hangUps;
      // The hang-up arrives while the connection idles, so it is found dead on reuse and
      // replaced before anything is sent into it.
      ASSERT_TRUE(testutil::Eventually([&] { return upstream.ClosedConnections() == hangUps; }));
    }
  }
  EXPECT_EQ(upstream.Connections(), 1 + closes);
}
TEST(ForwardPool, APooledConnectionDroppedUnansweredIsReplacedWithTheWholeRequest) {
  // The second request arrives on the pooled connection and is dropped without an answer, as a
  // server does that times the connection out just as it is reused.
  std::atomic<int> seen{0};
  UpstreamServer upstream([&](const RawRequest& req) {
    if (++seen == 2) {
      Reply dropped;
      dropped.raw = "";
      return dropped;
    }
    return Reply{200, {}, req.method + " " + std::to_string(req.body.size())};
  });
  Harness h(OneRule("/", upstream.Port()), ShortTimeout());
  EXPECT_EQ(BodyOf(h.Forward(Request("GET", "/first"))), "GET 0");
  const std::string upload = Filler(100 * 1024, 'p');
  ForwardResult r = h.Forward(Request("POST", "/second", {}, upload));
  EXPECT_EQ(r.status, 200) << BodyOf(r);
  EXPECT_EQ(BodyOf(r), "POST " + std::to_string(upload.size()));
  EXPECT_EQ(upstream.Connections(), 2);
  const auto requests = upstream.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, upload);
}

}  // namespace
}  // namespace forwarder_test
