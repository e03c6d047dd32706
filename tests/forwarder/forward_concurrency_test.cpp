// Many exchanges at once on one loop, and exchanges that outlive their caller.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "harness.h"
#include "testing/upstream_server.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

TEST(ForwardConcurrency, ManyExchangesInFlightEachGetTheirOwnAnswer) {
  UpstreamServer upstream([](const RawRequest& req) {
    Reply reply{200, {{"X-Echo", req.target}}, "body of " + req.target + " " + req.body};
    // The delay holds the early exchanges open while the later ones start, so that they overlap.
    reply.delay = std::chrono::milliseconds(20);
    return reply;
  });
  Harness h(OneRule("/", upstream.Port()));
  constexpr int kCount = 300;
  std::vector<std::optional<ForwardResult>> results(kCount);
  int finished = 0;
  for (int i = 0; i < kCount; ++i) {
    const std::string path = "/item/" + std::to_string(i);
    // Spawning only queues the coroutine; nothing runs until RunUntil drives the loop below.
    boost::asio::co_spawn(h.io,
                          ForwardInto(h.proxy, Request(i % 2 ? "POST" : "GET", path, {}, std::to_string(i)),
                                      [&, i](ForwardResult r) {
                                        results[i] = std::move(r);
                                        ++finished;
                                      }),
                          boost::asio::detached);
  }
  h.RunUntil([&] { return finished == kCount; });
  ASSERT_EQ(finished, kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::string path = "/item/" + std::to_string(i);
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i]->status, 200);
    EXPECT_EQ(ValuesOf(results[i]->headers, "X-Echo"), std::vector<std::string>{path});
    // Path and body both carry the index, so item 7 must read "body of /item/7 7"; an answer
    // delivered to the wrong caller would show here. Even items are GETs that send a body too.
    EXPECT_EQ(BodyOf(*results[i]), "body of " + path + " " + std::to_string(i));
  }
  ASSERT_EQ(h.events.size(), static_cast<std::size_t>(kCount));
  // Every exchange was in flight at once, so no two share an identity.
  std::set<std::string> ids;
  for (const auto& e : h.events) ids.insert(e.requestId);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(upstream.RequestCount(), kCount);
}

TEST(ForwardConcurrency, ACancelledCallerDoesNotEndTheExchange) {
  UpstreamServer upstream([](const RawRequest&) {
    Reply reply{200, {}, "finished anyway"};
    // Long enough for the caller to be cancelled between the arrival of the request and its
    // answer.
    reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  Harness h(OneRule("/", upstream.Port()));
  boost::asio::cancellation_signal cancel;
  std::optional<ForwardResult> result;
  boost::asio::co_spawn(h.io, ForwardInto(h.proxy, Request("GET", "/work"), [&](ForwardResult r) { result = r; }),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // The caller gives up once the upstream has the request, while the answer is still on its way.
  h.RunUntil([&] { return upstream.RequestCount() == 1 || result.has_value(); });
  ASSERT_FALSE(result);
  cancel.emit(boost::asio::cancellation_type::all);
  // The callback still gets the result after the cancellation, so the exchange does not depend on
  // its caller's cancellation state.
  h.RunUntil([&] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(BodyOf(*result), "finished anyway");
  // The cancellation neither suppresses the event of the exchange nor adds a second one.
  EXPECT_EQ(h.events.size(), 1u);
}

}  // namespace
}  // namespace forwarder_test
