// Keep-alive, the end of a lifetime (close frame, dropped connection, oversized message, failed
// dial) and the next attempt.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"

namespace tunnel_test {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TunnelLifetime, KeepAlivePingsFollowTheIntervalOnEachConnection) {
  Harness h;
  auto settings = FastSettings();
  settings.keepAlive = 100ms;
  h.StartClient(settings);
  h.Run([&]() -> boost::asio::awaitable<void> {
    for (int lifetime = 0; lifetime < 2; ++lifetime) {
      SCOPED_TRACE(lifetime);
      auto peer = co_await h.AcceptRegistered();
      CO_ASSERT(peer);
      auto last = Clock::now();  // the acknowledgement has just been written
      for (int i = 0; i < 3; ++i) {
        auto ping = co_await peer->Read();
        CO_ASSERT(ping.Ok());
        EXPECT_EQ(*ping, R"({"type":"ping","payload":{}})");
        const auto now = Clock::now();
        // One keep-alive task per connection: never two pings within one interval.
        EXPECT_GE(now - last, 80ms);
        EXPECT_LT(now - last, 400ms);
        last = now;
      }
      peer->Drop();
    }
  });
}

TEST(TunnelLifetime, ServerCloseFrameIsEchoedAndTheClientReconnects) {
  Harness h;
  h.StartClient();
  h.Run([&]() -> boost::asio::awaitable<void> {
    auto peer = co_await h.AcceptRegistered("https://one.example");
    CO_ASSERT(peer);
    auto echoed = co_await peer->CloseWith(4001);
    CO_ASSERT(echoed.Ok());
    EXPECT_EQ(*echoed, std::optional<int>(4001));
    EXPECT_TRUE(co_await h.WaitForOutput(Notice("read: The WebSocket stream was gracefully closed at both endpoints")));
    auto next = co_await h.AcceptRegistered("https://two.example");
    CO_ASSERT(next);
    EXPECT_TRUE(co_await h.WaitForOutput("https://two.example"));
  });
  const std::string output = h.Output();
  // The banner and log header appear again in the new lifetime.
  EXPECT_EQ(Count(output, "Pontivex\033[0m — tunnel mode"), 2u);
  EXPECT_EQ(Count(output, "TIME      METHOD"), 2u);
  EXPECT_LT(output.find("https://one.example"), output.find("read: "));
  EXPECT_LT(output.find("read: "), output.find("https://two.example"));
}

TEST(TunnelLifetime, DroppedConnectionEndsTheLifetimeAndALateResponseIsDropped) {
  Harness h;
  h.StartClient();
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    // The upstream answers after the connection has gone: it has the request when the
    // connection drops, and takes 300 ms to answer.
    CO_ASSERT(!(co_await peer->Write(RequestMessage("late", "GET", "/late?delay=300"))));
    CO_ASSERT(co_await h.WaitUntil([&] { return h.proxy->Calls() == 1; }));
    peer->Drop();
    EXPECT_TRUE(co_await h.WaitForOutput("\033[33m[!]\033[0m read: "));
    auto next = co_await h.AcceptRegistered();
    CO_ASSERT(next);
    CO_ASSERT(co_await h.WaitForOutput("/late?delay=300"));  // its row is printed...
    CO_ASSERT(!(co_await next->Write(RequestMessage("fresh", "GET", "/fresh?delay=400"))));
    auto response = co_await next->Read();
    CO_ASSERT(response.Ok());
    // ...but its response never reaches the new connection.
    EXPECT_EQ(DecodeResponse(*response).requestId, "fresh");
  });
}

TEST(TunnelLifetime, OversizedMessageFailsWithCode1009AndTheClientReconnects) {
  Harness h;
  auto settings = FastSettings();
  settings.maxMessageBytes = 8 * 1024;
  h.StartClient(settings);
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    // Small enough to sit whole in the socket buffers: the client fails the message as soon as
    // its header announces the size, and the write must not race with that.
    (void)co_await peer->Write(RequestMessage("huge", "POST", "/huge", std::string(12 * 1024, 'z')));
    auto after = co_await peer->Read();
    EXPECT_FALSE(after.Ok());
    EXPECT_EQ(peer->CloseCodeReceived(), std::optional<int>(1009));
    EXPECT_TRUE(co_await h.WaitForOutput(Notice("read: The WebSocket message exceeded the locally configured limit")));
    EXPECT_TRUE(co_await h.AcceptRegistered());
    EXPECT_EQ(h.proxy->Calls(), 0);
  });
}

TEST(TunnelLifetime, RelayThatRestartsIsReachedAgain) {
  Harness h;
  h.StartClient();
  h.Run([&]() -> boost::asio::awaitable<void> {
    const std::uint16_t port = h.Port();
    {
      auto peer = co_await h.AcceptRegistered("https://before.example");
      CO_ASSERT(peer);
      // The relay goes away: its connection (here) and its listener (below).
    }
    h.relay.Close();
    CO_ASSERT(co_await h.WaitForOutput(Notice("dial: Connection refused")));
    TestRelay restarted(h.relayIo, std::nullopt, port);
    auto peer = co_await restarted.Accept();
    CO_ASSERT(peer.Ok());
    CO_ASSERT((co_await (*peer)->Read()).Ok());
    // Named first: g++ 12 mishandles braced temporaries that live across a co_await.
    const common::RegisteredPayload ack{"", "https://after.example", "", ""};
    std::string ackText = *common::Encode("registered", ack);
    CO_ASSERT(!(co_await (*peer)->Write(std::move(ackText))));
    EXPECT_TRUE(co_await h.WaitForOutput("https://after.example"));
  });
}

TEST(TunnelLifetime, RefusedUpgradeIsABadHandshake) {
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    Harness h;
    h.StartClient();
    h.Run([&]() -> boost::asio::awaitable<void> {
      auto raw = co_await h.relay.AcceptRaw();
      CO_ASSERT(raw.Ok());
      auto head = co_await (*raw)->ReadHead();
      CO_ASSERT(head.Ok());
      EXPECT_EQ(head->substr(0, 18), "GET /ws HTTP/1.1\r\n");
      CO_ASSERT(!(co_await (*raw)->WriteRaw(answer)));
      EXPECT_TRUE(co_await h.WaitForOutput(Notice("dial: websocket: bad handshake")));
      EXPECT_TRUE((co_await h.relay.AcceptRaw()).Ok());  // and it tries again
    });
  }
}

TEST(TunnelLifetime, HandshakeTimeOutCoversTheUpgrade) {
  Harness h;
  auto settings = FastSettings();
  settings.handshake = 200ms;
  h.StartClient(settings);
  h.Run([&]() -> boost::asio::awaitable<void> {
    auto raw = co_await h.relay.AcceptRaw();
    CO_ASSERT(raw.Ok());
    CO_ASSERT((co_await (*raw)->ReadHead()).Ok());
    const auto start = Clock::now();
    EXPECT_TRUE(co_await h.WaitForOutput(Notice("dial: The socket was closed due to a timeout")));
    EXPECT_LT(Clock::now() - start, 1500ms);
  });
}

TEST(TunnelLifetime, UnreachableServerIsRetriedForever) {
  Harness h;
  std::uint16_t closedPort = 0;
  {
    boost::asio::io_context io;
    TestRelay probe(io);  // bind a port, then free it
    closedPort = probe.Port();
  }
  h.StartClient(FastSettings(), "", "127.0.0.1:" + std::to_string(closedPort));
  h.Run([&]() -> boost::asio::awaitable<void> {
    const std::string failure = Notice("dial: Connection refused");
    EXPECT_TRUE(co_await h.WaitUntil([&] { return Count(h.Output(), failure) >= 3; })) << h.Output();
  });
}

}  // namespace
}  // namespace tunnel_test
