// WebSockets through the relay and the real client.
// - On 1, 2 and 4 loops: the hand-over of a visitor's connection from its own loop to its
//   tunnel's and back must never cost a WebSocket. The app answers each handshake and sends its
//   first message either later (the visitor is already waiting for it) or in the same write as
//   its 101 (it arrives with the switch). Every WebSocket must get that message and stay open
//   until the visitor closes it.
// - Visitors that leave while the app reads nothing are noticed, and a WebSocket that carries
//   nothing for the idle limit is closed, while one that talks is kept.

#include <openssl/sha.h>

#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/socket_base.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "common/json_writer.h"
#include "relay_harness.h"
#include "testing/stream_upstream.h"

namespace relaytest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the app does once it has answered a handshake.
enum class FirstMessage {
  kLater,          // sends "first" a moment after its 101, then waits for the visitor's close
  kWithTheSwitch,  // sends "first" in the same write as its 101, then the same
  kNever,          // never reads or writes again, and holds the connection until it goes
};

std::string AcceptKey(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string accept;
  common::AppendBase64(accept, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return accept;
}

// A WebSocket app written frame by frame, so that it controls what leaves in which write: the
// 101, its first text message "first" (later, or in the same write), then it waits for the
// visitor's close frame, answers it and hangs up. One thread per connection.
class ScriptedApp {
 public:
  explicit ScriptedApp(FirstMessage when) : when_(when), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedApp() {
    // Closing a listening socket does not wake a thread blocked in accept on Linux; shutting
    // it down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Connections whose close frame came from the visitor and was answered.
  int ClosedCleanly() const { return closedCleanly_; }
  // Connections answered and then left alone (kNever).
  int Silent() const { return silent_; }

 private:
  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(tcp::socket& socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             AcceptKey(req[http::field::sec_websocket_key]) + "\r\n\r\n";
    const std::string first = std::string("\x81\x05", 2) + "first";
    if (when_ == FirstMessage::kNever) {
      asio::write(socket, asio::buffer(head), ec);
      ++silent_;
      return;  // the socket stays open, unread, until the app goes
    }
    if (when_ == FirstMessage::kWithTheSwitch) {
      asio::write(socket, asio::buffer(head + first), ec);
    } else {
      asio::write(socket, asio::buffer(head), ec);
      if (!ec) std::this_thread::sleep_for(20ms);
      if (!ec) asio::write(socket, asio::buffer(first), ec);
    }
    if (ec) return;
    // The visitor's close frame: masked, with a 2-byte code and no reason.
    std::string in(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::array<char, 256> chunk{};
    while (in.size() < 2 || in.size() < 2 + 4 + std::size_t(static_cast<unsigned char>(in[1]) & 0x7f)) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      in.append(chunk.data(), n);
    }
    if ((static_cast<unsigned char>(in[0]) & 0x0f) != 0x8) return;
    asio::write(socket, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
    if (!ec) ++closedCleanly_;
    // The server ends the TCP connection after the closing handshake.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  FirstMessage when_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::atomic<int> closedCleanly_{0};
  std::atomic<int> silent_{0};
};

struct Case {
  std::size_t loops;
  FirstMessage when;
};

class WebSocketsOnLoops : public ::testing::TestWithParam<Case> {};

TEST_P(WebSocketsOnLoops, EveryWebSocketGetsItsFirstMessageAndStaysOpenUntilClosed) {
  auto config = TestConfig();
  config.loops = GetParam().loops;
  RunningRelay relay(config);
  ScriptedApp app(GetParam().when);
  ChildProcess client({ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relay.Port()), "-token", "good-token",
                       "-subdomain", "hmr", "-port", std::to_string(app.Port())});
  ASSERT_TRUE(client.WaitFor("hmr.localhost", 10s)) << client.Output();

  // A few visitors at a time, each opening its WebSockets one after another: connections land
  // on every loop, and on the tunnel's own loop as well as on others.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kPerVisitor = 25;
#else
  constexpr int kPerVisitor = 50;
#endif
  constexpr int kVisitors = 4;
  std::atomic<int> received{0};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  std::vector<std::thread> visitors;
  for (int v = 0; v < kVisitors; ++v) {
    visitors.emplace_back([&, v] {
      asio::io_context io;
      for (int i = 0; i < kPerVisitor; ++i) {
        const std::string which = "visitor " + std::to_string(v) + ", WebSocket " + std::to_string(i) + ": ";
        websocket::stream<tcp::socket> ws(io);
        beast::error_code ec;
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.Port()}, ec);
        if (!ec) ws.handshake(HostFor("hmr", relay.Port()), "/hmr", ec);
        beast::flat_buffer in;
        if (!ec) ws.read(in, ec);
        if (!ec && beast::buffers_to_string(in.data()) != "first") ec = beast::http::error::bad_value;
        if (!ec) ++received;
        if (!ec) ws.close(websocket::close_code::normal, ec);
        if (ec) {
          std::lock_guard lock(failuresMu);
          failures.push_back(which + ec.message());
        }
      }
    });
  }
  for (auto& t : visitors) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(received, kVisitors * kPerVisitor);
  EXPECT_TRUE(testutil::Eventually([&] { return app.ClosedCleanly() == kVisitors * kPerVisitor; }, 10s))
      << app.ClosedCleanly();
}

INSTANTIATE_TEST_SUITE_P(LoopsAndTimings, WebSocketsOnLoops,
                         ::testing::Values(Case{1, FirstMessage::kLater}, Case{1, FirstMessage::kWithTheSwitch},
                                           Case{2, FirstMessage::kLater}, Case{2, FirstMessage::kWithTheSwitch},
                                           Case{4, FirstMessage::kLater}, Case{4, FirstMessage::kWithTheSwitch}),
                         [](const auto& info) {
                           return std::to_string(info.param.loops) + "Loops" +
                                  (info.param.when == FirstMessage::kLater ? "FirstMessageLater"
                                                                           : "FirstMessageWithTheSwitch");
                         });


// ---- departures and the idle limit ---------------------------------------------------------

// The relay's connections on its public port (the relay runs in this process): sockets of ours
// whose local port it is, the listener aside.
std::size_t RelayConnections(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && inodes.count(target.string())) ++n;
  }
  return n;
}

using WebSocket = websocket::stream<tcp::socket>;

std::unique_ptr<WebSocket> OpenWebSocket(asio::io_context& io, std::uint16_t port, const std::string& sub,
                                         const std::string& target) {
  auto ws = std::make_unique<WebSocket>(io);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws->handshake(HostFor(sub, port), target);
  return ws;
}

// Writes one endless binary frame's bytes until nothing more fits anywhere between the visitor
// and the app that reads nothing: the relay's side of the stream is full.
void FillUntilBlocked(WebSocket& ws) {
  tcp::socket& socket = ws.next_layer();
  // A client frame: FIN + binary, masked, 64-bit length; the mask key 0 leaves the bytes as
  // they are.
  std::string header("\x82\xff", 2);
  header += std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
  header += std::string(4, '\0');
  asio::write(socket, asio::buffer(header));
  socket.non_blocking(true);
  const std::string piece(64 * 1024, 'x');
  // Full once writes have failed for a while in a row: the relay has stopped reading.
  int wouldBlock = 0;
  while (wouldBlock < 200) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(piece), ec);
    if (ec == asio::error::would_block || n == 0) {
      ++wouldBlock;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    wouldBlock = 0;
  }
}

// Ends the connection with a reset, as a visitor whose process dies with bytes unsent does.
void Reset(WebSocket& ws) {
  ws.next_layer().set_option(asio::socket_base::linger(true, 0));
  ws.next_layer().close();
}

class Departures : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Departures, AVisitorThatLeavesWhileTheAppReadsNothingIsLetGo) {
  auto config = TestConfig();
  config.loops = GetParam();
  RunningRelay relay(config);
  ScriptedApp app(FirstMessage::kNever);
  ChildProcess client({ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relay.Port()), "-token", "good-token",
                       "-subdomain", "deaf", "-port", std::to_string(app.Port())});
  ASSERT_TRUE(client.WaitFor("deaf.localhost", 10s)) << client.Output();
  // Only the tunnel's own connection is the relay's before visitors come, and after they left.
  ASSERT_EQ(RelayConnections(relay.Port()), 1u);

  // Visitors whose bytes fill every buffer on the way and who then reset; visitors who end
  // their side cleanly with the last of their bytes delivered. The app never reads nor closes.
  constexpr int kResetting = 3;
  constexpr int kFinishing = 3;
  asio::io_context io;
  for (int i = 0; i < kResetting; ++i) {
    auto ws = OpenWebSocket(io, relay.Port(), "deaf", "/stuffed");
    FillUntilBlocked(*ws);
    Reset(*ws);
  }
  for (int i = 0; i < kFinishing; ++i) {
    auto ws = OpenWebSocket(io, relay.Port(), "deaf", "/bye");
    ws->binary(true);
    ws->write(asio::buffer(std::string(1000, 'y')));
    ws->next_layer().shutdown(tcp::socket::shutdown_send);
    ws->next_layer().close();
  }
  ASSERT_TRUE(testutil::Eventually([&] { return app.Silent() == kResetting + kFinishing; }, 10s));
  EXPECT_TRUE(testutil::Eventually([&] { return RelayConnections(relay.Port()) == 1; }, 30s))
      << RelayConnections(relay.Port()) << " connections still open at the relay";
}

INSTANTIATE_TEST_SUITE_P(Loops, Departures, ::testing::Values(1u, 2u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "Loops"; });

TEST(WebSocketIdleLimit, ASilentWebSocketIsClosedAndATalkingOneKept) {
  auto config = TestConfig();
  config.webSocketIdleTimeout = 1s;
  RunningRelay relay(config);
  testutil::EchoSocketUpstream app;
  ChildProcess client({ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relay.Port()), "-token", "good-token",
                       "-subdomain", "idle", "-port", std::to_string(app.Port())});
  ASSERT_TRUE(client.WaitFor("idle.localhost", 10s)) << client.Output();

  asio::io_context io;
  auto silent = OpenWebSocket(io, relay.Port(), "idle", "/silent");
  auto talking = OpenWebSocket(io, relay.Port(), "idle", "/talking");
  std::atomic<bool> silentClosed{false};
  std::thread watcher([&] {
    beast::flat_buffer in;
    beast::error_code ec;
    silent->read(in, ec);  // nothing ever comes: only the end
    silentClosed = true;
  });
  // The talking one exchanges a message every 100 ms until the silent one has been closed.
  int exchanged = 0;
  beast::error_code ec;
  while (!silentClosed && !ec) {
    talking->text(true);
    talking->write(asio::buffer(std::string("tick")), ec);
    beast::flat_buffer in;
    if (!ec) talking->read(in, ec);
    if (!ec) ++exchanged;
    std::this_thread::sleep_for(100ms);
  }
  watcher.join();
  EXPECT_FALSE(ec) << "the talking WebSocket ended after " << exchanged << " messages: " << ec.message();
  talking->close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace relaytest
