// The multiplexed tunnel end to end: the relay in process, the real pontivex client as a child
// process, real upstreams and visitors on 127.0.0.1. WebSockets, event streams, large bodies
// both ways, visitors that stop reading or leave, and a client that dies mid-answer.

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "raw_conn.h"
#include "relay_harness.h"
#include "testing/stream_upstream.h"
#include "testing/wait.h"

// g++ 12 warns about members left out of designated initializers even though they have
// defaults; the calls below name only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relaytest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---- helpers -------------------------------------------------------------------------------

// SHA-256 over pieces, as hex.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[out[i] >> 4];
      hex += kDigits[out[i] & 15];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Piece `index` of a long body: 64 KiB that differ from piece to piece, so a lost, repeated or
// reordered piece changes the digest.
std::string Piece(std::uint64_t index) {
  std::string piece(64 * 1024, '\0');
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < piece.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&piece[i], &x, 8);
  }
  return piece;
}

// The real client registering `sub` on the relay at relayPort, its routes to upstreamPort; the
// test fails when it does not register.
std::unique_ptr<ChildProcess> StartTunnel(std::uint16_t relayPort, const std::string& sub, std::uint16_t upstreamPort) {
  auto client = std::make_unique<ChildProcess>(std::vector<std::string>{
      ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relayPort), "-token", "good-token", "-subdomain", sub,
      "-port", std::to_string(upstreamPort)});
  EXPECT_TRUE(client->WaitFor(sub + ".localhost", 10s)) << client->Output();
  return client;
}

// An upstream that reads the whole body, then answers with its size.
void AnswerBodySize(testutil::StreamExchange& ex) {
  std::uint64_t size = 0;
  if (!ex.ReadBody([&](std::string_view piece) { size += piece.size(); })) return;
  const std::string body = std::to_string(size);
  ex.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body);
}

relay::RelayConfig MultiplexConfig() {
  auto config = TestConfig();
  config.maxBody = std::uint64_t{300} << 20;
  config.requestTimeout = 30s;
  return config;
}

// A visitor on a blocking socket of its own.
struct Visitor {
  explicit Visitor(std::uint16_t port) : socket(io) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }
  asio::io_context io;
  tcp::socket socket;
  beast::flat_buffer buffer;
};

using ResponseParser = http::response_parser<http::buffer_body>;

// Sends a GET and reads the head into `parser`; the body is left to the caller.
void GetHead(Visitor& v, const std::string& host, const std::string& target, ResponseParser& parser) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  http::write(v.socket, req);
  parser.body_limit(boost::none);
  http::read_header(v.socket, v.buffer, parser);
}

// Reads the body of `parser` to its end, handing on each piece. The error that ended it, if any.
beast::error_code ReadBody(Visitor& v, http::response_parser<http::buffer_body>& parser,
                           const std::function<void(std::string_view)>& sink) {
  std::vector<char> chunk(256 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    http::read_some(v.socket, v.buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    sink(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
    if (ec) return ec;
  }
  return {};
}

class Multiplexed : public ::testing::Test {
 protected:
  RunningRelay relay_{MultiplexConfig()};
  std::string Host(const std::string& sub) const { return sub + ".localhost:" + std::to_string(relay_.Port()); }
  // Starts the client and waits for its registration.
  std::unique_ptr<ChildProcess> Connect(const std::string& sub, std::uint16_t upstreamPort) {
    return StartTunnel(relay_.Port(), sub, upstreamPort);
  }
};

// ---- the offer, and clients that do not take it ---------------------------------------------

TEST_F(Multiplexed, AClientOfTheJsonProtocolIsOfferedTheSwitchAndStillServed) {
  ClientLoop loop;
  auto ws = loop.Run(WsTunnel::Connect(relay_.Port()));
  ASSERT_TRUE(ws);
  const common::Message ack = loop.Run(ws->Register("good-token", "offered"));
  common::RegisteredPayload registered;
  EXPECT_FALSE(common::DecodePayload(ack.payload, registered)) << ack.payload;
  EXPECT_EQ(registered.multiplex, "h2") << ack.payload;
  EXPECT_EQ(registered.subdomain, "offered");

  // Requests keep coming as JSON to a client that never sends a binary message.
  ServingTunnel json = loop.Serve(relay_.Port(), "json");
  ASSERT_TRUE(json);
  const HttpReply r = loop.Run(SendHttp(relay_.Port(), {.method = "POST", .target = "/j", .host = Host("json"),
                                                       .body = "as before"}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "as before");
  // What the JSON protocol cannot stream waits a moment for a switch that never comes, and
  // then goes as JSON all the same.
  const HttpReply events = loop.Run(SendHttp(relay_.Port(), {.target = "/events", .host = Host("json"),
                                                            .headers = {{"Accept", "text/event-stream"}}}));
  EXPECT_EQ(events.status, 200u);
  EXPECT_EQ(events.Header("X-Path"), "/events");
  EXPECT_EQ(json.Seen().size(), 2u);
}

// ---- WebSockets ----------------------------------------------------------------------------

using WebSocket = websocket::stream<tcp::socket>;

std::unique_ptr<WebSocket> OpenWebSocket(asio::io_context& io, std::uint16_t port, const std::string& host,
                                         const std::string& target) {
  auto ws = std::make_unique<WebSocket>(io);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws->read_message_max(64u << 20);
  ws->handshake(host, target);
  return ws;
}

TEST_F(Multiplexed, WebSocketMessagesPassBothWaysAndEitherSideCloses) {
  testutil::EchoSocketUpstream upstream;
  auto client = Connect("ws", upstream.Port());
  asio::io_context io;

  // Text, binary and a 1 MiB message, then the visitor closes.
  auto ws = OpenWebSocket(io, relay_.Port(), Host("ws"), "/chat");
  beast::flat_buffer in;
  ws->text(true);
  ws->write(asio::buffer(std::string("hello")));
  ws->read(in);
  EXPECT_TRUE(ws->got_text());
  EXPECT_EQ(beast::buffers_to_string(in.data()), "hello");
  in.clear();
  const std::string binary("\x00\x01\xff\xfe", 4);
  ws->binary(true);
  ws->write(asio::buffer(binary));
  ws->read(in);
  EXPECT_TRUE(ws->got_binary());
  EXPECT_EQ(beast::buffers_to_string(in.data()), binary);
  in.clear();
  std::string large = Piece(1);
  while (large.size() < (1u << 20)) large += Piece(large.size());
  ws->write(asio::buffer(large));
  ws->read(in);
  EXPECT_TRUE(beast::buffers_to_string(in.data()) == large) << "1 MiB message differs";
  ws->close(websocket::close_code::normal);

  // "/ws" on a tunnel's name is the app's, not the relay's tunnel endpoint.
  auto appWs = OpenWebSocket(io, relay_.Port(), Host("ws"), "/ws");
  in.clear();
  appWs->text(true);
  appWs->write(asio::buffer(std::string("to the app")));
  appWs->read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "to the app");
  appWs->close(websocket::close_code::normal);

  // The upstream closes: the visitor sees its close frame.
  auto closing = OpenWebSocket(io, relay_.Port(), Host("ws"), "/upstream-closes");
  in.clear();
  closing->text(true);
  closing->write(asio::buffer(std::string("last")));
  closing->read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "last");
  beast::error_code ec;
  closing->read(in, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(closing->reason().code, 1001);

  const auto endings = upstream.WaitEndings(3, 10s);
  ASSERT_TRUE(endings) << client->Output();
  EXPECT_EQ((*endings)[0].target, "/chat");
  EXPECT_TRUE((*endings)[0].clientStartedClose);
  EXPECT_EQ((*endings)[0].clientCode, 1000);
  EXPECT_EQ((*endings)[0].messages, 3u);
  EXPECT_EQ((*endings)[1].target, "/ws");
  EXPECT_EQ((*endings)[1].messages, 1u);
  EXPECT_EQ((*endings)[2].target, "/upstream-closes");
  EXPECT_TRUE((*endings)[2].upstreamCloseAnswered);
  EXPECT_TRUE(testutil::Eventually([&] {
    const std::string out = client->Output();
    return out.find("/chat") != std::string::npos && out.find("101") != std::string::npos;
  })) << client->Output();
}

TEST_F(Multiplexed, RefusedWebSocketIsAnOrdinaryAnswer) {
  testutil::EchoSocketUpstream upstream;
  auto client = Connect("wsno", upstream.Port());
  asio::io_context io;
  WebSocket ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay_.Port()});
  websocket::response_type response;
  beast::error_code ec;
  ws.handshake(response, Host("wsno"), "/refuse", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined) << ec.message();
  EXPECT_EQ(response.result_int(), 403u);
  EXPECT_EQ(response.body(), "refused");
}

// ---- streams and large bodies --------------------------------------------------------------

TEST_F(Multiplexed, EventsReachTheVisitorAsTheyAreWritten) {
  // The second event is written only once the visitor has the first: a relay or client that
  // held the answer back would never let this test end.
  std::promise<void> firstSeen;
  std::shared_future<void> seen = firstSeen.get_future().share();
  testutil::StreamUpstream upstream([seen](testutil::StreamExchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: one\n\n");
    if (seen.wait_for(10s) != std::future_status::ready) return;
    ex.Write("data: two\n\n");
  });
  auto client = Connect("events", upstream.Port());
  Visitor v(relay_.Port());
  ResponseParser parser;
  GetHead(v, Host("events"), "/events", parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get()[http::field::content_type], "text/event-stream");
  std::string received;
  bool signalled = false;
  const beast::error_code ec = ReadBody(v, parser, [&](std::string_view piece) {
    received += piece;
    if (!signalled && received.find("data: one\n\n") != std::string::npos) {
      signalled = true;
      firstSeen.set_value();
    }
  });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
}

TEST_F(Multiplexed, LargeBodiesPassBothWaysWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The same paths, in less time: the sanitizers make every byte cost several times more.
  constexpr std::uint64_t kDownPieces = 4096;  // 256 MiB
  constexpr std::uint64_t kUpPieces = 800;     // 50 MiB
#else
  constexpr std::uint64_t kDownPieces = 16384;  // 1 GiB
  constexpr std::uint64_t kUpPieces = 3200;     // 200 MiB
#endif
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& ex) {
    if (ex.Method() == "GET") {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(kDownPieces * 65536) + "\r\nConnection: close\r\n\r\n";
      if (!ex.Write(head)) return;
      for (std::uint64_t i = 0; i < kDownPieces; ++i) {
        if (!ex.Write(Piece(i))) return;
      }
      return;
    }
    Digest received;
    std::uint64_t size = 0;
    const bool whole = ex.ReadBody([&](std::string_view piece) {
      received.Add(piece);
      size += piece.size();
    });
    const std::string body = std::to_string(size) + " " + received.Hex();
    ex.Write("HTTP/1.1 " + std::string(whole ? "200 OK" : "400 Bad Request") +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  auto client = Connect("bulk", upstream.Port());

  Digest expectedDown;
  for (std::uint64_t i = 0; i < kDownPieces; ++i) expectedDown.Add(Piece(i));
  Visitor down(relay_.Port());
  ResponseParser parser;
  GetHead(down, Host("bulk"), "/download", parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  Digest gotDown;
  std::uint64_t downSize = 0;
  const beast::error_code downError = ReadBody(down, parser, [&](std::string_view piece) {
    gotDown.Add(piece);
    downSize += piece.size();
  });
  EXPECT_FALSE(downError) << downError.message();
  EXPECT_EQ(downSize, kDownPieces * 65536);
  EXPECT_EQ(gotDown.Hex(), expectedDown.Hex());

  // Up: chunked, so the relay cannot know the size before the end.
  Digest expectedUp;
  Visitor up(relay_.Port());
  const std::string head = "POST /upload HTTP/1.1\r\nHost: " + Host("bulk") + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  asio::write(up.socket, asio::buffer(head));
  for (std::uint64_t i = 0; i < kUpPieces; ++i) {
    const std::string piece = Piece(i + 7);
    expectedUp.Add(piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    asio::write(up.socket, std::array<asio::const_buffer, 3>{asio::buffer(size, std::strlen(size)),
                                                             asio::buffer(piece), asio::buffer("\r\n", 2)});
  }
  asio::write(up.socket, asio::buffer("0\r\n\r\n", 5));
  http::response<http::string_body> answer;
  http::read(up.socket, up.buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), std::to_string(kUpPieces * 65536) + " " + expectedUp.Hex());
}

// Bodies the relay refuses while it streams them: past -max-body, or with a chunk-size line
// longer than the relay reads. The upstream reads the whole body before it answers, so the
// relay's refusal is the answer.
TEST(MultiplexedBodyLimits, RefusedWhileStreaming) {
  auto config = TestConfig();
  config.maxBody = 1u << 20;
  RunningRelay relay(config);
  testutil::StreamUpstream upstream(AnswerBodySize);
  const auto client = StartTunnel(relay.Port(), "limits", upstream.Port());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string host = "limits.localhost:" + std::to_string(relay.Port());
  const std::string piece(64 * 1024, 'b');
  std::string withinLimit, pastLimit;
  for (int i = 0; i < 8; ++i) withinLimit += "10000\r\n" + piece + "\r\n";   // 512 KiB
  for (int i = 0; i < 32; ++i) pastLimit += "10000\r\n" + piece + "\r\n";    // 2 MiB
  const struct {
    const char* name;
    std::string chunks;
    unsigned status;
    std::string body;
  } cases[] = {
      {"within the limit", withinLimit + "0\r\n\r\n", 200, std::to_string(8 * piece.size())},
      {"past -max-body", pastLimit + "0\r\n\r\n", 413, "request body too large\n"},
      {"endless chunk extension", "10;" + std::string(64 * 1024, 'x') + "\r\n", 400,
       "chunk line or trailer block too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visitor v(relay.Port());
    const std::string head = "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    beast::error_code ec;
    asio::write(v.socket, asio::buffer(head + c.chunks), ec);
    http::response<http::string_body> answer;
    http::read(v.socket, v.buffer, answer, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
  }
}

// The relay's time-out is for the answer once the body is in: an upload that keeps moving may
// take longer than that; one that stalls for the time-out is answered 504.
TEST(MultiplexedBodyPace, AMovingUploadOutlastsTheTimeoutAndAStalledOneDoesNot) {
  auto config = TestConfig();
  config.requestTimeout = 1s;
  RunningRelay relay(config);
  testutil::StreamUpstream upstream(AnswerBodySize);
  const auto client = StartTunnel(relay.Port(), "pace", upstream.Port());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string head = "POST /upload HTTP/1.1\r\nHost: pace.localhost:" + std::to_string(relay.Port()) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::chrono::milliseconds gap;  // between the pieces of the body
    unsigned status;
  } cases[] = {
      {"moving: ten pieces 250 ms apart, 2.5 s in all", 250ms, 200},
      {"stalled: a pause of 2.5 s", 2500ms, 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visitor v(relay.Port());
    asio::write(v.socket, asio::buffer(head));
    const int pieces = c.gap < 1s ? 10 : 2;
    beast::error_code ec;
    for (int i = 0; i < pieces && !ec; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.gap);  // the pace is the case itself
      asio::write(v.socket, asio::buffer(std::string("4\r\nabcd\r\n")), ec);
    }
    if (!ec) asio::write(v.socket, asio::buffer(std::string("0\r\n\r\n")), ec);
    http::response<http::string_body> answer;
    http::read(v.socket, v.buffer, answer, ec);
    EXPECT_EQ(answer.result_int(), c.status) << ec.message() << " " << answer.body();
    if (c.status == 200) {
      EXPECT_EQ(answer.body(), std::to_string(4 * pieces));
    }
  }
}

// ---- visitors that stop reading or leave, a client that dies -------------------------------

TEST_F(Multiplexed, AVisitorThatStopsReadingHoldsBackTheUpstream) {
  std::atomic<std::uint64_t> written{0};
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& ex) {
    if (!ex.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string piece = Piece(3);
    for (int i = 0; i < 16384 && ex.Write(piece); ++i) written += piece.size();  // up to 1 GiB
  });
  auto client = Connect("stall", upstream.Port());
  Visitor v(relay_.Port());
  const int small = 4096;
  v.socket.set_option(asio::socket_base::receive_buffer_size(small));
  ResponseParser parser;
  GetHead(v, Host("stall"), "/forever", parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  // The visitor reads nothing more. Every hop's window and buffer fills, and then the upstream
  // can write no more: its count settles far below the body's size.
  const std::optional<std::uint64_t> settled = testutil::Settled([&] { return written.load(); }, 30s);
  ASSERT_TRUE(settled);
  const std::uint64_t last = *settled;
  EXPECT_LT(last, std::uint64_t{64} << 20) << "the upstream wrote " << last << " bytes to a visitor that reads none";
  const std::uint64_t clientKiB = ResidentKiB(client->Pid());
  EXPECT_GT(clientKiB, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(clientKiB, 48u * 1024) << "client resident set";
#endif
}

TEST_F(Multiplexed, AVisitorThatLeavesEndsTheUpstreamExchange) {
  std::promise<void> ended;
  testutil::StreamUpstream upstream([&ended](testutil::StreamExchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: hi\n\n");
    ex.AwaitClose();
    ended.set_value();
  });
  auto client = Connect("leave", upstream.Port());
  {
    Visitor v(relay_.Port());
    ResponseParser parser;
  GetHead(v, Host("leave"), "/events", parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
  }
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready)
      << "the upstream's connection stayed open after the visitor left";
}

// Every visitor whose request the relay cuts costs the client one reset: many in a row are no
// flood to end the tunnel over, as the relay speaks for visitors that come and go.
TEST_F(Multiplexed, ManyCutRequestsInARowLeaveTheTunnelServing) {
  testutil::StreamUpstream upstream([](testutil::StreamExchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  auto client = Connect("resets", upstream.Port());
  const std::string host = "Host: " + Host("resets") + "\r\n";
  // A chunk size that is no number: the relay has opened the stream, then answers 400 and resets it.
  for (int i = 0; i < 1500; ++i) {
    RawConn visitor(relay_.Port());
    ASSERT_TRUE(visitor.Send("POST /cut HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"));
    ASSERT_TRUE(visitor.ReadUntil("\r\n\r\n")) << i;
    ASSERT_THAT(visitor.Statuses(), ::testing::ElementsAre(400)) << i;
  }
  RawConn after(relay_.Port());
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_TRUE(after.ReadUntil("\r\n\r\nok")) << after.Received();
  EXPECT_THAT(after.Statuses(), ::testing::ElementsAre(200));
  EXPECT_THAT(client->Output(), ::testing::Not(::testing::HasSubstr("retrying"))) << "the tunnel was dropped";
}

TEST_F(Multiplexed, AClientKilledMidAnswerNeverLooksComplete) {
  std::promise<void> started;
  testutil::StreamUpstream upstream([&started](testutil::StreamExchange& ex) {
    // Chunked, then silence: the answer can only end by failing.
    ex.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nfirst\r\n");
    started.set_value();
    ex.AwaitClose();
  });
  auto client = Connect("dies", upstream.Port());
  Visitor v(relay_.Port());
  ResponseParser parser;
  GetHead(v, Host("dies"), "/partial", parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  std::string received;
  std::thread killer;
  const beast::error_code ec = ReadBody(v, parser, [&](std::string_view piece) {
    received += piece;
    if (received == "first" && !killer.joinable()) killer = std::thread([&client] { client->Kill(); });
  });
  if (killer.joinable()) killer.join();
  EXPECT_EQ(received, "first");
  EXPECT_TRUE(ec == http::error::partial_message || ec == asio::error::eof || ec == asio::error::connection_reset)
      << ec.message();
  EXPECT_FALSE(parser.is_done());
}

// The relay as a program of its own, killed while a stream is open: the client ends the
// upstream exchange and goes back to connecting.
TEST(MultiplexedRelayGone, TheClientEndsItsExchangesAndReconnects) {
  std::promise<void> ended;
  testutil::StreamUpstream upstream([&ended](testutil::StreamExchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: hi\n\n");
    ex.AwaitClose();
    ended.set_value();
  });
  ChildProcess relayProcess({RelayBinary(), "-dev", "-listen", "127.0.0.1:0"});
  std::string port;
  ASSERT_TRUE(testutil::Eventually([&] {
    const std::string out = relayProcess.Output();
    const std::size_t at = out.find("http://127.0.0.1:");
    if (at == std::string::npos) return false;
    const std::size_t start = at + std::strlen("http://127.0.0.1:");
    port = out.substr(start, out.find_first_not_of("0123456789", start) - start);
    return !port.empty();
  })) << relayProcess.Output();
  ChildProcess client({ClientBinary(), "-server", "127.0.0.1:" + port, "-token", "t", "-subdomain", "gone", "-port",
                       std::to_string(upstream.Port())});
  ASSERT_TRUE(client.WaitFor("gone.localhost", 10s)) << client.Output();
  Visitor v(static_cast<std::uint16_t>(std::stoi(port)));
  ResponseParser parser;
  GetHead(v, "gone.localhost:" + port, "/events", parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  relayProcess.Kill();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready)
      << "the upstream's exchange outlived the relay's connection";
  EXPECT_TRUE(client.WaitFor("retrying in 5s", 10s)) << client.Output();
}

}  // namespace
}  // namespace relaytest
