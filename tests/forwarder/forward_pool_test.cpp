// Pooled upstream connections: a socket stays registered with the loop while its connection
// idles between exchanges, and must be let go exactly when curl closes it, because the next
// socket usually gets the same descriptor number.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "client/forwarder/curl_multi.h"
#include "harness.h"
#include "testing/upstream_server.h"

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
  Harness h(OneRule("/", upstream.port()), ShortTimeout());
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
  EXPECT_EQ(upstream.connections(), 1);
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
        reply.close = true;  // "Connection: close": curl closes its socket after the answer
        return reply;
      }
      case Ending::kSilentClose: {
        // Looks reusable, so curl pools it; the upstream then hangs up while it idles.
        Reply reply;
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return reply;
      }
      case Ending::kKeepAlive:
        break;
    }
    return Reply{200, {}, body};
  });
  Harness h(OneRule("/", upstream.port()), ShortTimeout());
  constexpr int kExchanges = 30;
  int closes = 0;
  for (int i = 0; i < kExchanges; ++i) {
    const std::string target = std::string("/").append(std::to_string(i));
    SCOPED_TRACE(target);
    ForwardResult r = h.Forward(Request("GET", target));
    ASSERT_EQ(r.status, 200) << BodyOf(r);
    EXPECT_EQ(BodyOf(r), "answer " + target);
    if (endingOf(target) != Ending::kKeepAlive) {
      if (i + 1 < kExchanges) ++closes;
      // Lets the hang-up arrive while the connection idles, so curl finds it dead on reuse
      // and closes the socket itself instead of first sending into it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(upstream.connections(), 1 + closes);
}

// A bare GET on the driver, so that nothing in flight holds the driver alive.
struct BareGet {
  CURL* easy = curl_easy_init();
  std::string body;
  ~BareGet() { curl_easy_cleanup(easy); }
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<BareGet*>(user)->body.append(data, size * count);
  return size * count;
}

std::shared_ptr<BareGet> StartGet(client::forwarder::CurlMulti& multi, const std::string& url,
                                  std::function<void(CURLcode)> done) {
  auto get = std::make_shared<BareGet>();
  curl_easy_setopt(get->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(get->easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(get->easy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(get->easy, CURLOPT_WRITEDATA, get.get());
  EXPECT_TRUE(multi.Start(get->easy, get, std::move(done)));
  return get;
}

void RunUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
}

TEST(ForwardPool, TheDriverGoesAwayWithIdleAndBusyConnections) {
  UpstreamServer upstream([](const RawRequest& req) {
    Reply reply{200, {}, "ok"};
    if (req.target == "/hang") reply.neverAnswer = true;
    if (req.target == "/slow") reply.delay = std::chrono::milliseconds(100);
    return reply;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  boost::asio::io_context io(1);
  auto multi = std::make_unique<client::forwarder::CurlMulti>(io);
  int answered = 0;
  // Three at once leave three connections in the pool.
  for (int i = 0; i < 3; ++i) StartGet(*multi, base + "/slow", [&](CURLcode code) { answered += code == CURLE_OK; });
  RunUntil(io, [&] { return answered == 3; });
  ASSERT_EQ(answered, 3);
  bool hangEnded = false;
  auto hang = StartGet(*multi, base + "/hang", [&](CURLcode) { hangEnded = true; });
  RunUntil(io, [&] { return upstream.requestCount() == 4; });
  ASSERT_EQ(upstream.requestCount(), 4);
  EXPECT_EQ(multi->InFlight(), 1u);
  // Closes the busy connection and, inside curl_multi_cleanup, the idle ones; the handlers
  // still queued for their sockets then find them gone.
  multi.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(hangEnded);
  EXPECT_EQ(upstream.connections(), 3);  // the hanging request went out on a pooled connection
}

}  // namespace
}  // namespace forwarder_test
