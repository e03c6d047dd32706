// Answers of the JSON protocol through the relay: streamed to their visitors as they arrive,
// never held whole; an answer nobody waits for, or one that breaks, skipped without holding it;
// what waits for a visitor or a tunnel counted in the relay's memory budget.

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/json_writer.h"
#include "common/messages.h"
#include "relay/memory_budget.h"
#include "relay/tunnel.h"
#include "raw_conn.h"
#include "relay_harness.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;

// Bytes no 64-byte piece of which repeats: a piece found in what a visitor received shows how far
// the body got.
std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

std::string RequestIdOf(const std::optional<std::string>& text) {
  if (!text) return {};
  common::RequestPayload request;
  (void)common::DecodePayload(common::Decode(*text).message.payload, request);
  return request.requestId;
}

std::string AnswerText(const std::string& id, const std::string& body) {
  common::ResponsePayload p;
  p.requestId = id;
  p.statusCode = 200;
  p.headers = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"application/octet-stream"}}});
  p.body = common::MakeBody(body);
  return common::Encode(common::kTypeResponse, p).value();
}

std::string Get(std::uint16_t port, const std::string& sub, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + HostFor(sub, port) + "\r\n\r\n";
}

// A chunked answer's body, and whether its last chunk came.
struct Dechunked {
  std::string body;
  bool complete = false;
};
Dechunked Dechunk(const std::string& received) {
  Dechunked out;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  for (;;) {
    const std::size_t lineEnd = received.find("\r\n", at);
    if (lineEnd == std::string::npos) return out;
    const std::size_t size = std::stoul(received.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) {
      out.complete = received.compare(lineEnd, 4, "\r\n\r\n") == 0;
      return out;
    }
    if (lineEnd + 2 + size + 2 > received.size()) {
      out.body += received.substr(lineEnd + 2);
      return out;
    }
    out.body += received.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
}

// An upload announced and under way to `sub`, holding 1 MiB of the budget: with it, a large answer
// is not let in for its own size as one beside only small holders would be.
std::unique_ptr<RawConn> HoldHalfTheBudget(std::uint16_t port, const std::string& sub) {
  auto uploader = std::make_unique<RawConn>(port);
  EXPECT_TRUE(uploader->Send("POST /up HTTP/1.1\r\nHost: " + HostFor(sub, port) +
                             "\r\nContent-Length: 1048576\r\n\r\nfirst bytes"));
  return uploader;
}

// Cheap enough to ask after every read: a chunked answer that ended.
bool Complete(const std::string& received) { return received.ends_with("\r\n0\r\n\r\n"); }

// A large answer goes out to its visitor while the tunnel is still sending it, and arrives whole
// and byte for byte, with a budget far smaller than the answer.
class StreamedOnLoops : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StreamedOnLoops, LargeAnswerReachesItsVisitorAsItArrives) {
  relay::RelayConfig config = TestConfig();
  config.loops = GetParam();
  config.maxMemory = 4 << 20;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "big");
  ASSERT_TRUE(tunnel);
  RawConn visitor(relay.Port());
  ASSERT_TRUE(visitor.Send(Get(relay.Port(), "big", "/big")));
  const std::string id = RequestIdOf(loop.Run(tunnel->ReadText()));
  ASSERT_FALSE(id.empty());

  const std::string body = RandomBytes(20 << 20);
  const std::string text = AnswerText(id, body);
  const std::size_t half = text.size() / 2;
  auto first = loop.Start(tunnel->SendTextPart(text.substr(0, half), false));
  // The message is not over, yet a megabyte into the body has reached the visitor.
  EXPECT_TRUE(visitor.ReadUntilTrue([](const std::string& got) { return got.size() >= (2u << 20); }));
  // The visitor sets the pace of the message: it goes on reading while the rest is sent.
  bool complete = false;
  std::thread reader([&] { complete = visitor.ReadUntilTrue(Complete); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(loop.Run(tunnel->SendTextPart(text.substr(half), true)));
  reader.join();
  EXPECT_TRUE(complete);
  EXPECT_EQ(visitor.Received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const Dechunked got = Dechunk(visitor.Received());
  EXPECT_TRUE(got.complete);
  EXPECT_TRUE(got.body == body) << "the body differs (" << got.body.size() << " bytes)";

  // The connection carries the next request, answered by the same tunnel.
  visitor.Send(Get(relay.Port(), "big", "/small"));
  const std::string next = RequestIdOf(loop.Run(tunnel->ReadText()));
  ASSERT_TRUE(loop.Run(tunnel->SendText(AnswerText(next, "small answer"))));
  EXPECT_TRUE(visitor.ReadUntil("small answer"));
}

INSTANTIATE_TEST_SUITE_P(Loops, StreamedOnLoops, ::testing::Values(1u, 2u, 4u));

// An answer for an id nobody waits for, and one with broken Base64, are passed over without being
// held (the budget is a fraction of either), and the tunnel goes on serving.
TEST(RelayJsonStream, UnknownIdAndBadBase64AreSkippedAndTheTunnelGoesOn) {
  relay::RelayConfig config = TestConfig();
  config.maxMemory = 2 << 20;
  config.requestTimeout = 60s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "skip");
  ASSERT_TRUE(tunnel);
  RawConn good(relay.Port());
  RawConn broken(relay.Port());
  ASSERT_TRUE(good.Send(Get(relay.Port(), "skip", "/good")));
  const std::string goodId = RequestIdOf(loop.Run(tunnel->ReadText()));
  ASSERT_TRUE(broken.Send(Get(relay.Port(), "skip", "/broken")));
  const std::string brokenId = RequestIdOf(loop.Run(tunnel->ReadText()));
  ASSERT_FALSE(goodId.empty());
  ASSERT_FALSE(brokenId.empty());

  ASSERT_TRUE(loop.Run(tunnel->SendText(AnswerText("nobody-asked-1", RandomBytes(30 << 20, 2)))));

  const std::string brokenBody = RandomBytes(8 << 20, 3);
  std::string bad = AnswerText(brokenId, brokenBody);
  const std::size_t bodyStart = bad.find("\"body\":\"") + 8;
  bad[bodyStart + 4 * (3 << 20) / 3] = '*';  // three megabytes in
  ASSERT_TRUE(loop.Run(tunnel->SendText(bad)));

  const std::string goodBody = RandomBytes(3 << 20, 4);
  auto sent = loop.Start(tunnel->SendText(AnswerText(goodId, goodBody)));
  EXPECT_TRUE(good.ReadUntilTrue(Complete));
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(Dechunk(good.Received()).body == goodBody);

  // The broken answer's visitor is cut off: a true prefix at most, never a last chunk.
  EXPECT_TRUE(broken.ReadToEnd());
  const Dechunked cut = Dechunk(broken.Received());
  EXPECT_FALSE(cut.complete);
  EXPECT_LT(cut.body.size(), 3u << 20);
  EXPECT_TRUE(cut.body == brokenBody.substr(0, cut.body.size()));
}

// A visitor that reads nothing: its answer is held for it only while it takes something, then
// cut, and the tunnel's next answer is served.
TEST(RelayJsonStream, AnAnswerItsVisitorDoesNotTakeIsCutAndTheNextOneServed) {
  relay::RelayConfig config = TestConfig();
  config.maxMemory = 2 << 20;
  config.requestTimeout = 60s;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "cut");
  ASSERT_TRUE(tunnel);
  const auto uploader = HoldHalfTheBudget(relay.Port(), "cut");
  RawConn stalled(relay.Port());
  RawConn reader(relay.Port());
  ASSERT_TRUE(stalled.Send(Get(relay.Port(), "cut", "/stalled")));
  const std::string stalledId = RequestIdOf(loop.Run(tunnel->ReadText()));
  ASSERT_TRUE(reader.Send(Get(relay.Port(), "cut", "/reader")));
  const std::string readerId = RequestIdOf(loop.Run(tunnel->ReadText()));

  const std::size_t bigSize = 24 << 20;
  ASSERT_TRUE(loop.Run(tunnel->SendText(AnswerText(stalledId, std::string(bigSize, 's')))));
  ASSERT_TRUE(loop.Run(tunnel->SendText(AnswerText(readerId, "served all the same"))));
  // A small message is read whole: its length is known and sent.
  EXPECT_TRUE(reader.ReadUntil("Content-Length: 19\r\n"));
  EXPECT_TRUE(reader.ReadUntil("\r\n\r\nserved all the same"));

  // Far less than the answer was left for it, and no end.
  EXPECT_TRUE(stalled.ReadToEnd());
  const Dechunked cut = Dechunk(stalled.Received());
  EXPECT_FALSE(cut.complete);
  EXPECT_LT(cut.body.size(), bigSize / 2);
}

// A visitor that reads slowly sets the pace of its answer's message: it gets the whole answer,
// while the relay holds little of it at any time, far less than the budget would let one answer
// take.
TEST(RelayJsonStream, AVisitorThatReadsSlowlyGetsItsWholeAnswerFromASmallBudget) {
  relay::RelayConfig config = TestConfig();
  config.maxMemory = 2 << 20;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "slow");
  ASSERT_TRUE(tunnel);
  const auto uploader = HoldHalfTheBudget(relay.Port(), "slow");
  RawConn visitor(relay.Port());
  ASSERT_TRUE(visitor.Send(Get(relay.Port(), "slow", "/big")));
  const std::string id = RequestIdOf(loop.Run(tunnel->ReadText()));
  const std::string body = RandomBytes(8 << 20);
  auto sent = loop.Start(tunnel->SendText(AnswerText(id, body)));
  // Small sips with pauses between them: the relay's reader waits for this visitor.
  std::uint64_t mostHeld = 0;
  while (!Complete(visitor.Received()) && visitor.ReadSomeOf(16 << 10)) {
    mostHeld = std::max(mostHeld, relay.MemoryHeld());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(sent.get());
  const Dechunked got = Dechunk(visitor.Received());
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_TRUE(got.body == body) << "the body differs";
  EXPECT_LE(mostHeld, config.maxMemory);
}

// A message that arrives over longer than the silence limit, in pieces, keeps its tunnel alive.
TEST(RelayJsonStream, MessageArrivingInPiecesCountsAsLife) {
  relay::RelayConfig config = TestConfig();
  config.silenceLimit = 600ms;
  RunningRelay relay(config);
  ClientLoop loop;
  auto tunnel = loop.Register(relay.Port(), "slow");
  ASSERT_TRUE(tunnel);
  RawConn visitor(relay.Port());
  ASSERT_TRUE(visitor.Send(Get(relay.Port(), "slow", "/slow")));
  const std::string id = RequestIdOf(loop.Run(tunnel->ReadText()));
  const std::string body = RandomBytes(1 << 20, 5);
  const std::string text = AnswerText(id, body);
  const std::size_t parts = 10;
  const std::size_t each = text.size() / parts + 1;
  for (std::size_t i = 0; i < parts; ++i) {
    // A slow uplink: the whole message takes several times the silence limit.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(loop.Run(tunnel->SendTextPart(text.substr(i * each, each), i + 1 == parts))) << i;
  }
  EXPECT_TRUE(visitor.ReadUntilTrue(Complete));
  EXPECT_TRUE(Dechunk(visitor.Received()).body == body);
}

common::RequestPayload Upload(std::size_t size) {
  common::RequestPayload request;
  request.method = "POST";
  request.path = "/upload";
  request.body = common::MakeBody(std::string(size, 'u'));
  return request;
}

// A queued message counts against the budget until it is written, and not a moment longer: the
// request waiting for its answer keeps nothing of it.
TEST(RelayJsonQueue, MessageCountedUntilWrittenAndNotKeptAfter) {
  boost::asio::io_context io;
  auto budget = std::make_shared<relay::MemoryBudget>(64 << 20);
  auto tunnel = std::make_shared<relay::Tunnel>(io.get_executor(), "t");
  tunnel->SetMemory(budget);
  boost::asio::co_spawn(io, tunnel->Relay(Upload(1 << 20), 10s), boost::asio::detached);
  io.poll();
  EXPECT_GE(budget->Used(), common::Base64Length(1 << 20));
  std::weak_ptr<const std::string> written;
  {
    const auto item = tunnel->PopOutgoing();  // the writer takes it and writes it
    ASSERT_TRUE(item && *item);
    written = *item;
  }
  EXPECT_TRUE(written.expired()) << "the waiting request still holds the text it sent";
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(tunnel->PendingCount(), 1u);
  tunnel->Close();
  io.run();
}

// A message the budget has no room for is refused with the full queue's 503, however much room
// the tunnel's own queue has.
TEST(RelayJsonQueue, MessageBeyondTheBudgetAnswers503) {
  boost::asio::io_context io;
  auto budget = std::make_shared<relay::MemoryBudget>(4 << 20);
  auto other = budget->Open();
  ASSERT_TRUE(other.GrowTo(3 << 20));  // held by someone else
  auto tunnel = std::make_shared<relay::Tunnel>(io.get_executor(), "t");
  tunnel->SetMemory(budget);
  std::optional<relay::RelayOutcome> outcome;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { outcome = co_await tunnel->Relay(Upload(1 << 20), 10s); },
      boost::asio::detached);
  io.poll();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->response.statusCode, 503);
  EXPECT_FALSE(tunnel->PopOutgoing());
  EXPECT_EQ(budget->Used(), 3u << 20);
  other.Release();
  // With room again, the same request goes out.
  outcome.reset();
  io.restart();
  boost::asio::co_spawn(io, tunnel->Relay(Upload(1 << 20), 10s), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(tunnel->PopOutgoing());
  tunnel->Close();
  io.run();
}

}  // namespace
}  // namespace relaytest
