// Relayed requests: forwarding, request-log rows, "response" messages and their framing.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "console/request_log.h"
#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"

namespace tunnel_test {
namespace {

using client::forwarder::ForwardRequest;
using client::forwarder::ForwardResult;

// The request-log row printed for path, with whatever time of day it carries.
std::string FindRow(const std::string& output, const std::string& path) {
  // The trailing space stops a path from matching a longer one that begins with it: "/r " is not
  // found in "/r?delay=30 ".
  const std::size_t at = output.find(path + " ");
  if (at == std::string::npos) return {};
  // For a row on the first line rfind returns npos, and adding 1 wraps it to 0, the start of the
  // output.
  const std::size_t start = output.rfind('\n', at) + 1;
  // The added 1 keeps the row's newline, so the result can be compared whole with what FormatRow
  // returns.
  return output.substr(start, output.find('\n', at) - start + 1);
}

// The slow request is written first but its answer is expected second, which only works if the
// client serves requests concurrently instead of finishing one before reading the next.
TEST(TunnelServing, FasterUpstreamIsAnsweredFirstWithRowsAndResponses) {
  Harness h;
  h.StartClient();
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    CO_ASSERT(!(co_await peer->Write(RequestMessage("slow", "POST", "/api/slow?delay=300", "abc"))));
    CO_ASSERT(!(co_await peer->Write(RequestMessage("fast", "GET", "/fast?delay=12"))));
    auto first = co_await peer->Read();
    auto second = co_await peer->Read();
    CO_ASSERT(first.Ok() && second.Ok());
    const common::ResponsePayload fast = DecodeResponse(*first);
    const common::ResponsePayload slow = DecodeResponse(*second);
    EXPECT_EQ(fast.requestId, "fast");
    // The reported duration is expected to equal the delay in the request's query exactly, so it
    // must come from the forwarder's result and not from a measurement in the test.
    EXPECT_EQ(fast.durationMs, 12);
    EXPECT_EQ(slow.requestId, "slow");
    EXPECT_EQ(slow.statusCode, 200);
    EXPECT_EQ(slow.durationMs, 300);
    CO_ASSERT(slow.body && slow.headers);
    EXPECT_EQ(*slow.body, "echo /api/slow?delay=300 abc");
    EXPECT_EQ(*slow.headers, (common::HeaderMap{{"Content-Type", std::vector<std::string>{"text/plain"}}}));
    // The exact text of a response message.
    EXPECT_EQ(*first,
              R"({"type":"response","payload":{"request_id":"fast","status_code":200,)"
              R"("headers":{"Content-Type":["text/plain"]},"body":"ZWNobyAvZmFzdD9kZWxheT0xMiA=","duration_ms":12}})");
  });
  // The forwarder got the request as relayed.
  const auto requests = h.proxy->Requests();
  // Requests are expected in the order they were sent, so index 0 is the slow POST even though it
  // was answered last.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/slow?delay=300");
  EXPECT_EQ(requests[0].remote, "203.0.113.7");
  ASSERT_TRUE(requests[0].body && requests[0].headers);
  EXPECT_EQ(*requests[0].body, "abc");
  EXPECT_EQ(requests[0].headers->at("Accept"), (std::vector<std::string>{"*/*"}));

  const std::string output = h.Output();
  const std::string fastRow = FindRow(output, "/fast?delay=12");
  const std::string slowRow = FindRow(output, "/api/slow?delay=300");
  // Guards the substr(4, 8) calls below, which read offsets 4 to 11. On an empty row, the result
  // when no row was found, substr would throw instead of giving a readable failure.
  ASSERT_GT(fastRow.size(), 12u);
  ASSERT_GT(slowRow.size(), 12u);
  EXPECT_LT(output.find(fastRow), output.find(slowRow));
  // The time of day is the one part of the row the test cannot predict. It is cut out and passed
  // back to FormatRow, so the rest of the row is still compared exactly.
  const std::string fastTime = fastRow.substr(4, 8);  // after the dim sequence
  EXPECT_EQ(fastRow, console::FormatRow(fastTime, "GET", "/fast?delay=12", 200, 12, "http://localhost:3000"));
  const std::string slowTime = slowRow.substr(4, 8);
  EXPECT_EQ(slowRow, console::FormatRow(slowTime, "POST", "/api/slow?delay=300", 200, 300, "http://localhost:3000"));
}

TEST(TunnelServing, UndecodableRequestIsSkippedAndOthersTypesIgnored) {
  Harness h;
  h.StartClient();
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    // None of these may produce an answer or end the connection. In order: a numeric timestamp, a
    // timestamp with a space where RFC 3339 has "T", a base64 body without its padding, a type in
    // the wrong letter case, a type that is not a request, and text that is not JSON.
    const std::string skipped[] = {
        R"({"type":"request","payload":{"request_id":"bad1","method":"GET","path":"/bad1","timestamp":0}})",
        R"({"type":"request","payload":{"request_id":"bad2","method":"GET","path":"/bad2","timestamp":"2024-01-02 03:04:05Z"}})",
        R"({"type":"request","payload":{"request_id":"bad3","method":"GET","path":"/bad3","body":"YWI"}})",
        R"({"type":"Request","payload":{"request_id":"other","method":"GET","path":"/other"}})",
        R"({"type":"ping","payload":{}})",
        "}{",
    };
    for (const std::string& text : skipped) CO_ASSERT(!(co_await peer->Write(text)));
    // A binary message is read like a text one; a timestamp in RFC 3339 decodes.
    CO_ASSERT(!(co_await peer->Write(
        R"({"type":"request","payload":{"request_id":"good","method":"GET","path":"/good","timestamp":"2024-01-02T03:04:05.5+01:00"}})",
        /*binary=*/true)));
    // The first message to come back must belong to "good"; an answer to any of the skipped
    // messages would arrive here instead and fail the id check.
    auto response = co_await peer->Read();
    CO_ASSERT(response.Ok());
    EXPECT_EQ(DecodeResponse(*response).requestId, "good");
    // Counts forwarder calls, so a bad request that was forwarded but never answered is caught
    // too.
    EXPECT_EQ(h.proxy->Calls(), 1);
  });
  EXPECT_EQ(FindRow(h.Output(), "/bad1"), "");
  EXPECT_NE(FindRow(h.Output(), "/good"), "");
}

TEST(TunnelServing, PingIsAnsweredWithPongAndReadingGoesOn) {
  Harness h;
  h.StartClient();
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    CO_ASSERT(!(co_await peer->Ping("hb-1")));
    CO_ASSERT(!(co_await peer->Write(RequestMessage("r", "GET", "/r?delay=30"))));
    auto response = co_await peer->Read();
    CO_ASSERT(response.Ok());
    EXPECT_EQ(DecodeResponse(*response).requestId, "r");
    // Pongs are noted only while the peer is reading, so this check has to follow the Read()
    // above; directly after Ping() the list could still be empty.
    EXPECT_EQ(peer->Pongs(), (std::vector<std::string>{"hb-1"}));
  });
}

TEST(TunnelServing, LongMessagesLeaveInMaskedFramesOfAtMost4096Bytes) {
  Harness h;
  // A null header map is returned on purpose: the response must then decode to null headers, not
  // to an empty map.
  h.proxy->answer = [](const ForwardRequest&) {
    return ForwardResult{200, nullptr, common::MakeBody(std::string(20000, 'x')), "http://localhost:3000", 1};
  };
  h.StartClient();
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    CO_ASSERT(!(co_await peer->Write(RequestMessage("big", "GET", "/big"))));
    auto raw = co_await peer->ReadRawMessage();
    CO_ASSERT(raw.Ok());
    const auto& [frames, payload] = *raw;
    // Base64 turns 20000 bytes into 6667 groups of 4, or 26668 characters. Divided by 4096 that is
    // about 6.5, so at least 7 frames are needed even before the JSON around the body is counted.
    CO_ASSERT(frames.size() >= 7u);  // about 26,700 bytes of JSON
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(frames[i].masked);
      EXPECT_LE(frames[i].payloadSize, 4096u);
      EXPECT_EQ(frames[i].opcode, i == 0 ? 1 : 0);  // text, then continuation frames
      // Only the last frame may carry the FIN bit; set any earlier, it would end the message
      // there.
      EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
      total += frames[i].payloadSize;
    }
    EXPECT_EQ(total, payload.size());
    const common::ResponsePayload response = DecodeResponse(payload);
    EXPECT_EQ(response.requestId, "big");
    EXPECT_EQ(response.headers, nullptr);
    CO_ASSERT(response.body);
    EXPECT_EQ(*response.body, std::string(20000, 'x'));
  });
}

TEST(TunnelServing, LargeBodiesTravelBothWays) {
  // 50 MiB, or 52,428,800 bytes, which grows to 69,905,068 characters as base64 in each direction.
  constexpr std::size_t kBody = std::size_t{50} << 20;
  Harness h;
  h.proxy->answer = [](const ForwardRequest& request) {
    std::string body(kBody, 'r');
    // EXPECT is used because ASSERT macros return without a value and so do not compile in a
    // lambda that returns a ForwardResult. Size and last byte together show that the body arrived
    // up to its end.
    EXPECT_TRUE(request.body && request.body->size() == kBody && (*request.body)[kBody - 1] == 'q');
    return ForwardResult{200, nullptr, common::MakeBody(std::move(body)), "http://localhost:3000", 7};
  };
  h.StartClient();
  h.RunRegistered(
      [&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
        CO_ASSERT(!(co_await peer->Write(RequestMessage("large", "PUT", "/large", std::string(kBody, 'q')))));
        auto response = co_await peer->Read();
        CO_ASSERT(response.Ok());
        const common::ResponsePayload decoded = DecodeResponse(*response);
        EXPECT_EQ(decoded.requestId, "large");
        CO_ASSERT(decoded.body);
        EXPECT_EQ(decoded.body->size(), kBody);
        // Finding no other character proves the content without a comparison that would print 50
        // MiB on failure.
        EXPECT_EQ(decoded.body->find_first_not_of('r'), std::string::npos);
      },
      60s);
}

}  // namespace
}  // namespace tunnel_test
