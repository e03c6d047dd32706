// Many relayed requests at once on the client's loop while the relay runs on another thread:
// every response is written whole and they leave in the order their exchanges finish.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"

namespace tunnel_test {
namespace {

TEST(TunnelConcurrency, ResponsesLeaveWholeInFinishOrder) {
  constexpr int kRequests = 40;
  Harness h;
  h.proxy->answer = [](const client::forwarder::ForwardRequest& request) {
    // Bodies of several frames each, so that interleaved writes would corrupt them.
    return client::forwarder::ForwardResult{201, nullptr, common::MakeBody(std::string(10000, request.path[1])),
                                            "http://localhost:3000", 0};
  };
  auto settings = FastSettings();
  settings.keepAlive = 7ms;  // pings interleave with the responses
  h.StartClient(settings);
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    // Request i waits (kRequests - i) * 15 ms: the last one sent finishes first.
    for (int i = 0; i < kRequests; ++i) {
      const char tag = static_cast<char>('A' + i);
      const std::string path = std::string("/") + tag + "?delay=" + std::to_string((kRequests - i) * 15);
      CO_ASSERT(!(co_await peer->Write(RequestMessage(std::to_string(i), "GET", path))));
    }
    std::vector<int> order;
    while (order.size() < kRequests) {
      auto message = co_await peer->Read();
      CO_ASSERT(message.Ok());
      if (*message == R"({"type":"ping","payload":{}})") continue;
      const common::ResponsePayload response = DecodeResponse(*message);
      const int id = std::stoi(response.requestId);
      order.push_back(id);
      CO_ASSERT(response.body);
      EXPECT_EQ(*response.body, std::string(10000, static_cast<char>('A' + id)));
      EXPECT_EQ(response.statusCode, 201);
    }
    std::vector<int> expected(kRequests);
    for (int i = 0; i < kRequests; ++i) expected[i] = kRequests - 1 - i;
    EXPECT_EQ(order, expected);
  });
  EXPECT_EQ(h.proxy->Calls(), kRequests);
}

}  // namespace
}  // namespace tunnel_test
