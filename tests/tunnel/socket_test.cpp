// The tunnel's connection to the relay as the kernel sees it. Its answers are small messages
// that must leave at once: with Nagle's algorithm on, each one waits for the relay's ACK of the
// one before, and once the relay's side delays its ACKs every answer is late by that timer.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"
#include "testing/socket_probe.h"
#include "testing/test_cert.h"

namespace tunnel_test {
namespace {

TEST(TunnelSocket, NagleIsOffOnTheConnectionToTheRelayOverWsAndWss) {
  const auto identity = testutil::MakeTestCert("localhost");
  ASSERT_TRUE(identity.Ok());
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(tls ? std::optional<TlsIdentity>(*identity) : std::nullopt);
    const std::string addr = tls ? "wss://localhost:" + std::to_string(h.Port()) : "";
    h.StartClient(FastSettings(), "", addr, /*insecure=*/true);
    h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
      // The client's end: the one socket of this process whose peer is the relay's port.
      const std::vector<int> ends = testutil::SocketsConnectedTo(h.Port());
      CO_ASSERT(ends.size() == 1u);
      EXPECT_TRUE(testutil::NoDelaySet(ends.front()));
      // And it is the connection in use.
      CO_ASSERT(!(co_await peer->Write(RequestMessage("n", "GET", "/n"))));
      auto response = co_await peer->Read();
      CO_ASSERT(response.Ok());
      EXPECT_EQ(DecodeResponse(*response).requestId, "n");
    });
  }
}

}  // namespace
}  // namespace tunnel_test
