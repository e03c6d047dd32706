// Cluster mode end to end: a real redis-server and three relay programs on loopback, the real
// pontivex client as a child process, real upstreams and visitors. A name is unique across the
// relays, reachable through every one of them, handed over when its relay dies, and kept through
// a Redis restart; bodies passed between relays stream.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "redis/redis_server.h"
#include "testing/stream_upstream.h"
#include "testing/upstream_server.h"
#include "testing/wait.h"

namespace relaytest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}


struct Answer {
  unsigned status = 0;  // 0: no answer
  std::string body;
};

// GETs on one kept-alive connection, each answer read whole; a blocking socket with a deadline.
class Visitor {
 public:
  explicit Visitor(std::uint16_t port) : socket_(io_) {
    beast::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  Answer Get(const std::string& host, const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    beast::error_code ec;
    http::write(socket_, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(socket_, buffer_, res, ec);
    if (ec) return {};
    return {res.result_int(), res.body()};
  }
  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

Answer GetOnce(std::uint16_t port, const std::string& host, const std::string& target = "/") {
  Visitor v(port);
  return v.Get(host, target);
}

// A TCP load balancer in front of the relays: each connection goes to the first relay in the
// list, counting from the next one in turn, that takes it; a dead relay is skipped.
class Balancer {
 public:
  explicit Balancer(std::vector<std::uint16_t> ports)
      : ports_(std::move(ports)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Balancer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket visitor = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, Pass(std::move(visitor), next_++), asio::detached);
    }
  }
  asio::awaitable<void> Pass(tcp::socket visitor, std::size_t first) {
    tcp::socket relay(io_);
    bool connected = false;
    for (std::size_t i = 0; i < ports_.size() && !connected; ++i) {
      relay = tcp::socket(io_);
      beast::error_code ec;
      const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), ports_[(first + i) % ports_.size()]);
      co_await relay.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
      connected = !ec;
    }
    if (!connected) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (Copy(visitor, relay) || Copy(relay, visitor));
  }
  static asio::awaitable<void> Copy(tcp::socket& from, tcp::socket& to) {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      beast::error_code ec;
      const std::size_t n = co_await from.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::vector<std::uint16_t> ports_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::size_t next_ = 0;
  std::thread thread_;
};

// An upstream answering every request with `name` and the X-Forwarded-For it was given.
std::unique_ptr<testutil::UpstreamServer> NamedUpstream(const std::string& name) {
  return std::make_unique<testutil::UpstreamServer>([name](const testutil::RawRequest& r) {
    return testutil::Reply{.status = 200, .body = name + " " + r.Header("X-Forwarded-For")};
  });
}

class RelayCluster : public ::testing::Test {
 protected:
  struct Relay {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    std::uint16_t nodePort = 0;
  };

  void SetUp() override {
    ASSERT_TRUE(redis_.Running()) << redis_.Failure();
    char dir[] = "/tmp/pontivex-cluster-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    secretFile_ = dir_ + "/secret";
    std::ofstream(secretFile_) << "a secret the relays share\n";
    ::chmod(secretFile_.c_str(), 0600);
    for (int i = 0; i < 3; ++i) relays_.push_back(StartRelay());
  }
  void TearDown() override {
    relays_.clear();
    std::remove(secretFile_.c_str());
    ::rmdir(dir_.c_str());
  }

  Relay StartRelay(std::uint16_t nodePort = 0) {
    Relay relay;
    relay.nodePort = nodePort ? nodePort : FreePort();
    relay.process = std::make_unique<ChildProcess>(std::vector<std::string>{
        RelayBinary(), "-dev", "-listen", "127.0.0.1:0", "-threads", "2", "-redis", redis_.Url(), "-node-address",
        "127.0.0.1:" + std::to_string(relay.nodePort), "-cluster-secret", secretFile_});
    relay.port = ListenPort(*relay.process);
    EXPECT_NE(relay.port, 0) << relay.process->Output();
    EXPECT_TRUE(relay.process->WaitFor("cluster: connected to Redis", 10s)) << relay.process->Output();
    return relay;
  }

  // The client registering `sub` through `port` (a relay or the balancer), its app on `upstream`.
  std::unique_ptr<ChildProcess> StartClient(std::uint16_t port, const std::string& sub, std::uint16_t upstream) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{ClientBinary(), "-server",
                                                                   "127.0.0.1:" + std::to_string(port), "-token",
                                                                   "t", "-subdomain", sub, "-port",
                                                                   std::to_string(upstream)});
  }

  static std::string Host(const std::string& sub) { return sub + ".localhost"; }

  redistest::RedisServer redis_;
  std::string dir_;
  std::string secretFile_;
  std::vector<Relay> relays_;
};

TEST_F(RelayCluster, ATunnelOnOneRelayIsReachedThroughEveryRelay) {
  auto upstream = NamedUpstream("app");
  auto client = StartClient(relays_[0].port, "app", upstream->Port());
  ASSERT_TRUE(client->WaitFor("app.localhost", 10s)) << client->Output();

  for (const Relay& relay : relays_) {
    // Two requests on one connection: the second goes the same way as the first.
    Visitor v(relay.port);
    for (int i = 0; i < 2; ++i) {
      const Answer a = v.Get(Host("app"), "/through-" + std::to_string(relay.port));
      EXPECT_EQ(a.status, 200u) << relay.process->Output();
      // The app sees the visitor's own address, not the relay that passed the connection on.
      EXPECT_EQ(a.body, "app 127.0.0.1");
    }
    const Answer health = GetOnce(relay.port, "127.0.0.1:" + std::to_string(relay.port), "/healthz");
    EXPECT_EQ(health.status, 200u);
    EXPECT_NE(health.body.find("\"redis\":\"up\""), std::string::npos) << health.body;
  }
  EXPECT_TRUE(relays_[1].process->WaitFor("forwarding a connection from 127.0.0.1 for app to relay 127.0.0.1:" +
                                              std::to_string(relays_[0].nodePort),
                                          5s))
      << relays_[1].process->Output();
  // A name nobody holds is still a 404, on every relay.
  EXPECT_EQ(GetOnce(relays_[2].port, Host("nobody")).status, 404u);
}

TEST_F(RelayCluster, OfTwoClientsRacingForANameOnDifferentRelaysExactlyOneWins) {
  auto first = NamedUpstream("first");
  auto second = NamedUpstream("second");
  auto a = StartClient(relays_[0].port, "race", first->Port());
  auto b = StartClient(relays_[1].port, "race", second->Port());
  ASSERT_TRUE(testutil::Eventually([&] {
    return a->Output().find("race.localhost") != std::string::npos ||
           b->Output().find("race.localhost") != std::string::npos;
  }, 10s));
  ASSERT_TRUE(testutil::Eventually([&] {
    return a->Output().find("subdomain taken") != std::string::npos ||
           b->Output().find("subdomain taken") != std::string::npos;
  }, 10s)) << a->Output() << b->Output();
  const bool firstWon = a->Output().find("race.localhost") != std::string::npos;
  EXPECT_NE(firstWon, b->Output().find("race.localhost") != std::string::npos) << a->Output() << b->Output();
  // Every relay sends the name's visitors to the winner.
  for (const Relay& relay : relays_)
    EXPECT_EQ(GetOnce(relay.port, Host("race")).body, firstWon ? "first 127.0.0.1" : "second 127.0.0.1");
}

TEST_F(RelayCluster, TheNamesOfAKilledRelayAnswerAgainThroughAnotherWithin15s) {
  auto upstream = NamedUpstream("moved");
  Balancer balancer({relays_[0].port, relays_[1].port, relays_[2].port});
  auto client = StartClient(balancer.Port(), "moved", upstream->Port());
  ASSERT_TRUE(client->WaitFor("moved.localhost", 10s)) << client->Output();
  ASSERT_EQ(GetOnce(relays_[2].port, Host("moved")).status, 200u);
  // The balancer sent the client's first connection to the first relay.
  ASSERT_TRUE(relays_[0].process->WaitFor("tunnel moved connected", 1s)) << relays_[0].process->Output();

  const auto killed = std::chrono::steady_clock::now();
  relays_[0].process->Kill();
  // The client reconnects through the balancer; the dead relay's lease runs out and the name is
  // claimed again through a live one.
  ASSERT_TRUE(testutil::Eventually([&] { return GetOnce(relays_[1].port, Host("moved")).status == 200; }, 15s))
      << client->Output() << relays_[1].process->Output() << relays_[2].process->Output();
  const auto back = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(back, 15s);
  // From then on no visitor's answer is lost, through either live relay.
  for (int i = 0; i < 40; ++i) {
    const Relay& relay = relays_[1 + i % 2];
    const Answer a = GetOnce(relay.port, Host("moved"), "/after/" + std::to_string(i));
    EXPECT_EQ(a.status, 200u) << "request " << i << " through " << relay.port;
  }
}

TEST_F(RelayCluster, TunnelsOutliveARedisRestartAndTheirClaimsAreSetAgain) {
  auto upstream = NamedUpstream("kept");
  auto client = StartClient(relays_[0].port, "kept", upstream->Port());
  ASSERT_TRUE(client->WaitFor("kept.localhost", 10s)) << client->Output();

  redis_.Stop();
  // Without Redis the relay that holds the tunnel still answers for it.
  EXPECT_EQ(GetOnce(relays_[0].port, Host("kept")).status, 200u);
  const Answer health = GetOnce(relays_[0].port, "127.0.0.1", "/healthz");
  EXPECT_EQ(health.status, 200u);
  ASSERT_TRUE(redis_.Restart()) << redis_.Failure();
  // The restarted Redis knows nothing; the holder sets its claim again, and the other relays
  // find the name once more.
  EXPECT_TRUE(relays_[0].process->WaitFor("claim of kept set again", 15s)) << relays_[0].process->Output();
  EXPECT_TRUE(testutil::Eventually([&] { return GetOnce(relays_[2].port, Host("kept")).status == 200; }, 10s))
      << relays_[2].process->Output();
  // And the name is still the holder's alone.
  auto other = NamedUpstream("other");
  auto rival = StartClient(relays_[1].port, "kept", other->Port());
  EXPECT_TRUE(rival->WaitFor("subdomain taken", 10s)) << rival->Output();
}

TEST_F(RelayCluster, BodiesPassedBetweenRelaysStreamBothWays) {
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> uploaded{0};
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& ex) {
    if (ex.Method() == "POST") {
      std::uint64_t size = 0;
      if (!ex.ReadBody([&](std::string_view piece) {
            size += piece.size();
            uploaded = size;
          }))
        return;
      const std::string body = std::to_string(size);
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    if (!ex.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 16384 && ex.Write(piece); ++i) written += piece.size();  // up to 1 GiB
  });
  auto client = StartClient(relays_[0].port, "flow", upstream.Port());
  ASSERT_TRUE(client->WaitFor("flow.localhost", 10s)) << client->Output();

  // Upload through relay B: the app sees the body arrive while the visitor is still sending it.
  {
    Visitor v(relays_[1].port);
    const std::uint64_t total = std::uint64_t{48} << 20;  // within the relays' default -max-body
    std::string head = "POST /up HTTP/1.1\r\nHost: flow.localhost\r\nContent-Length: " + std::to_string(total) +
                       "\r\n\r\n";
    asio::write(v.Socket(), asio::buffer(head));
    const std::string piece(1 << 20, 'u');
    for (std::uint64_t sent = 0; sent < total / 2; sent += piece.size()) asio::write(v.Socket(), asio::buffer(piece));
    EXPECT_TRUE(testutil::Eventually([&] { return uploaded.load() >= total / 4; }, 10s))
        << "the app saw " << uploaded.load() << " bytes of an upload half sent";
    for (std::uint64_t sent = total / 2; sent < total; sent += piece.size()) asio::write(v.Socket(), asio::buffer(piece));
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(v.Socket(), v.Buffer(), res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.body(), std::to_string(total));
  }

  // Download through relay B by a visitor that reads nothing after the head: every hop fills
  // and the app can write no more, far below the body's size.
  Visitor v(relays_[1].port);
  v.Socket().set_option(asio::socket_base::receive_buffer_size(4096));
  http::request<http::empty_body> req{http::verb::get, "/down", 11};
  req.set(http::field::host, "flow.localhost");
  http::write(v.Socket(), req);
  http::response_parser<http::buffer_body> parser;
  http::read_header(v.Socket(), v.Buffer(), parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  const std::optional<std::uint64_t> settled = testutil::Settled([&] { return written.load(); }, 30s);
  ASSERT_TRUE(settled);
  const std::uint64_t last = *settled;
  EXPECT_LT(last, std::uint64_t{64} << 20) << "the app wrote " << last << " bytes to a visitor that reads none";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(ResidentKiB(relays_[1].process->Pid()), 48u * 1024) << "the passing relay's resident set";
#endif
}

TEST_F(RelayCluster, TheNodeAddressTakesOnlyRelaysThatKnowTheSecret) {
  auto upstream = NamedUpstream("guarded");
  auto client = StartClient(relays_[0].port, "guarded", upstream->Port());
  ASSERT_TRUE(client->WaitFor("guarded.localhost", 10s)) << client->Output();
  struct Case {
    const char* name;
    std::string opening;
  };
  const Case cases[] = {
      {"no link line", "GET / HTTP/1.1\r\nHost: guarded.localhost\r\n\r\n"},
      {"a wrong proof", "PONTIVEX-PEER 0000 10.9.8.7 https\r\nGET / HTTP/1.1\r\nHost: guarded.localhost\r\n\r\n"},
      {"an endless line", std::string(4096, 'P')},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), relays_[0].nodePort});
    asio::write(s, asio::buffer(c.opening));
    std::string got;
    beast::error_code ec;
    char chunk[512];
    while (!ec) got.append(chunk, s.read_some(asio::buffer(chunk), ec));
    EXPECT_EQ(got, "") << c.name << ": the node address answered a stranger";
  }
  EXPECT_TRUE(relays_[0].process->WaitFor("not a relay of this cluster", 5s)) << relays_[0].process->Output();
}

}  // namespace
}  // namespace relaytest
