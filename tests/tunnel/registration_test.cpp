// Dial, upgrade, registration and the acknowledgement, as the relay and the console see them.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"

namespace tunnel_test {
namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TunnelRegistration, RegisterTextAndUpgradeRequest) {
  struct Case {
    std::string subdomain;
    std::string registerText;
  };
  const Case cases[] = {
      {"", R"({"type":"register","payload":{"token":"tok"}})"},
      {"demo", R"({"type":"register","payload":{"token":"tok","subdomain":"demo"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdomain);
    Harness h;
    h.StartClient(FastSettings(), c.subdomain);
    h.Run([&]() -> boost::asio::awaitable<void> {
      auto peer = co_await h.relay.Accept();
      CO_ASSERT(peer.Ok());
      auto reg = co_await (*peer)->Read();
      CO_ASSERT(reg.Ok());
      EXPECT_EQ(*reg, c.registerText);

      const UpgradeRequest& req = (*peer)->Request();
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.target, "/ws");
      const auto host = req.headers.find("host");
      CO_ASSERT(host != req.headers.end());
      EXPECT_EQ(host->second, "127.0.0.1:" + std::to_string(h.Port()));
      EXPECT_EQ(req.headers.find("sec-websocket-version")->second, "13");
      for (const char* absent : {"user-agent", "origin", "cookie", "sec-websocket-protocol", "sec-websocket-extensions"})
        EXPECT_EQ(req.headers.count(absent), 0u) << absent;
    });
  }
}

TEST(TunnelRegistration, AcknowledgementPrintsConnectingLineBannerAndLogHeader) {
  Harness h;
  h.StartClient();
  std::string printed;
  // The acknowledgement names https://t.example.
  h.RunRegistered([&](std::shared_ptr<RelayPeer>) -> boost::asio::awaitable<void> {
    CO_ASSERT(co_await h.WaitForOutput(Repeat("─", 100) + "\n"));
    printed = h.Output();  // while the connection is still up: nothing follows the header yet
  });
  const std::string cyan = "\033[36m", reset = "\033[0m";
  auto row = [&](const std::string& filled) { return cyan + "│" + reset + " " + filled + " " + cyan + "│" + reset + "\n"; };
  // The widest line is the route line, 48 columns; colour codes and "—" or "→" take no extra.
  const std::string rule = Repeat("─", 50);
  const std::string expected =
      Connecting("ws://127.0.0.1:" + std::to_string(h.Port()) + "/ws") +  //
      "\n" + cyan + "┌" + rule + "┐" + reset + "\n" +                         //
      row("\033[1mPontivex\033[0m — tunnel mode" + std::string(26, ' ')) +  //
      row(std::string(48, ' ')) +                                            //
      row("Public  : \033[32mhttps://t.example\033[0m" + std::string(21, ' ')) +
      row("Routes  :" + std::string(39, ' ')) +  //
      row("  /                      → http://localhost:3000") +
      cyan + "└" + rule + "┘" + reset + "\n\n" +  //
      "\033[2mTIME      METHOD  PATH" + std::string(38, ' ') + "  STS   DUR    TARGET\033[0m\n" + Repeat("─", 100) + "\n";
  EXPECT_EQ(printed, expected);
}

TEST(TunnelRegistration, ErrorReplyEndsTheLifetimeAndTheNextAttemptFollows) {
  struct Case {
    std::string reply;
    std::string message;
  };
  const Case cases[] = {
      {R"({"type":"error","payload":{"message":"bad token"}})", "server: bad token"},
      // A payload that does not decode leaves the message empty.
      {R"({"type":"error","payload":5})", "server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Harness h;
    h.StartClient();
    h.Run([&]() -> boost::asio::awaitable<void> {
      auto peer = co_await h.AcceptRegistering();
      CO_ASSERT(peer);
      CO_ASSERT(!(co_await peer->Write(c.reply)));
      // The client closes the network connection without a close frame of its own.
      auto after = co_await peer->Read();
      EXPECT_FALSE(after.Ok());
      EXPECT_FALSE(peer->CloseCodeReceived().has_value());
      EXPECT_TRUE(co_await h.WaitForOutput(Notice(c.message)));
      // The next lifetime dials again.
      EXPECT_TRUE(co_await h.AcceptRegistering());
    });
    const std::string url = "ws://127.0.0.1:" + std::to_string(h.Port()) + "/ws";
    EXPECT_EQ(h.Output().substr(0, Connecting(url).size() + Notice(c.message).size() + Connecting(url).size()),
              Connecting(url) + Notice(c.message) + Connecting(url));
  }
}

TEST(TunnelRegistration, SilentServerFailsTheAcknowledgementAfterTheDeadline) {
  Harness h;
  auto settings = FastSettings();
  settings.ack = 200ms;
  h.StartClient(settings);
  h.Run([&]() -> boost::asio::awaitable<void> {
    auto peer = co_await h.AcceptRegistering();
    CO_ASSERT(peer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await h.WaitForOutput(Notice("register ack: The socket was closed due to a timeout")));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 1500ms);
    EXPECT_TRUE((co_await h.relay.Accept()).Ok());
  });
}

TEST(TunnelRegistration, AnyFirstAnswerButErrorIsTheAcknowledgementAndIsNotServed) {
  Harness h;
  h.StartClient();
  h.Run([&]() -> boost::asio::awaitable<void> {
    auto peer = co_await h.AcceptRegistering();
    CO_ASSERT(peer);
    // A "request" as the first answer: the acknowledgement, with no public URL in it.
    CO_ASSERT(!(co_await peer->Write(RequestMessage("first", "GET", "/first"))));
    CO_ASSERT(co_await h.WaitForOutput("Public  : \033[32m\033[0m"));
    CO_ASSERT(!(co_await peer->Write(RequestMessage("second", "GET", "/second"))));
    auto response = co_await peer->Read();
    CO_ASSERT(response.Ok());
    EXPECT_EQ(DecodeResponse(*response).requestId, "second");
    EXPECT_EQ(h.proxy->Calls(), 1);
  });
}

TEST(TunnelRegistration, AcknowledgementThatIsNotJsonStillStartsServing) {
  Harness h;
  h.StartClient();
  h.Run([&]() -> boost::asio::awaitable<void> {
    auto peer = co_await h.AcceptRegistering();
    CO_ASSERT(peer);
    CO_ASSERT(!(co_await peer->Write("not json")));
    CO_ASSERT(!(co_await peer->Write(RequestMessage("r1", "GET", "/x"))));
    auto response = co_await peer->Read();
    CO_ASSERT(response.Ok());
    EXPECT_EQ(DecodeResponse(*response).requestId, "r1");
  });
  EXPECT_NE(h.Output().find("Public  : \033[32m\033[0m"), std::string::npos);
}

}  // namespace
}  // namespace tunnel_test

namespace tunnel_test {
namespace {

// What the client sends after an acknowledgement with or without the multiplexed protocol's
// offer: a relay that offers nothing gets text messages only, exactly as before; one that
// offers it gets the HTTP/2 server's SETTINGS in a binary message, and a JSON request sent
// before the switch is still answered in JSON.
TEST(TunnelRegistration, TheMultiplexedProtocolIsUsedOnlyWhenOffered) {
  for (const std::string offer : {"", "h2"}) {
    SCOPED_TRACE("offer \"" + offer + "\"");
    Harness h;
    h.StartClient();
    h.Run([&]() -> boost::asio::awaitable<void> {
      auto peer = co_await h.AcceptRegistering();
      CO_ASSERT(peer);
      auto ack = common::Encode("registered", common::RegisteredPayload{"t", "https://t.example", "id-1", offer});
      CO_ASSERT(ack.Ok());
      EXPECT_EQ(ack->find("multiplex") != std::string::npos, !offer.empty()) << *ack;
      CO_ASSERT(!(co_await peer->Write(*ack)));
      CO_ASSERT(!(co_await peer->Write(RequestMessage("early", "GET", "/early"))));
      std::vector<std::pair<int, std::string>> messages;  // opcode and bytes
      for (std::size_t i = 0; i < (offer.empty() ? 1u : 2u); ++i) {
        auto message = co_await peer->ReadRawMessage();
        CO_ASSERT(message.Ok());
        CO_ASSERT(!message->first.empty());
        messages.emplace_back(message->first.front().opcode, message->second);
      }
      std::sort(messages.begin(), messages.end());
      const auto& [textOpcode, text] = messages.front();
      EXPECT_EQ(textOpcode, 1);
      EXPECT_EQ(text,
                R"({"type":"response","payload":{"request_id":"early","status_code":200,)"
                R"("headers":{"Content-Type":["text/plain"]},"body":"ZWNobyAvZWFybHkg","duration_ms":0}})");
      if (!offer.empty()) {
        const auto& [binaryOpcode, bytes] = messages.back();
        EXPECT_EQ(binaryOpcode, 2);
        // An HTTP/2 frame header: type 4 (SETTINGS) on stream 0.
        CO_ASSERT(bytes.size() >= 9);
        EXPECT_EQ(bytes[3], '\x04');
        EXPECT_EQ(bytes.substr(5, 4), std::string(4, '\0'));
      }
    });
  }
}

}  // namespace
}  // namespace tunnel_test
