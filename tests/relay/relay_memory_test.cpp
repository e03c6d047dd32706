// The relay's one memory budget on the multiplexed path: an upload that does not fit is refused
// before any of it is read and its share comes back when it ends; an answer whose fields (its
// trailers included) pass the cap is reset, cut short at the visitor, while the tunnel goes on.
// The tunnel is a hand-made HTTP/2 peer, so the test decides exactly what the relay is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "h2_peer.h"
#include "raw_conn.h"
#include "relay_harness.h"
#include "testing/stream_upstream.h"
#include "testing/wait.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// An HPACK integer with an `prefix`-bit prefix, the first byte's high bits set to `flags`
// (RFC 7541 §5.1).
std::string HpackInteger(std::uint8_t flags, int prefix, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  std::string out;
  if (value < max) return out += static_cast<char>(flags | value), out;
  out += static_cast<char>(flags | max);
  for (value -= max; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  return out += static_cast<char>(value), out;
}

// A field entered into the dynamic table (literal with incremental indexing, new name).
std::string IndexedLiteral(const std::string& name, const std::string& value) {
  return std::string(1, '\x40') + HpackInteger(0, 7, name.size()) + name + HpackInteger(0, 7, value.size()) + value;
}

constexpr char kStatus200 = '\x88';  // static table entry 8
// The newest dynamic table entry (index 62), as one byte.
constexpr char kNewestEntry = static_cast<char>(0x80 | 62);

// A block that decodes to `repeats` copies of a 4,000-byte field while it is only ~4 KiB itself.
std::string FieldBomb(int repeats) {
  return IndexedLiteral("x-bomb", std::string(4000, 'b')) + std::string(static_cast<std::size_t>(repeats - 1), kNewestEntry);
}

class MemoryOnLoops : public ::testing::TestWithParam<int> {};

TEST_P(MemoryOnLoops, UploadsPastTheBoundAreRefusedAndTheirSharesComeBack) {
  relay::RelayConfig config = TestConfig();
  config.loops = static_cast<std::size_t>(GetParam());
  // Two uploads in flight fit; a third does not.
  config.maxMemory = 128 << 10;
  RunningRelay relay(config);
  ClientLoop loop;
  h2::Peer peer(loop, relay.Port(), "up");
  ASSERT_TRUE(peer.Switched());
  const std::string post = "POST /upload HTTP/1.1\r\nHost: " + HostFor("up", relay.Port()) +
                           "\r\nContent-Length: 1000000\r\n\r\n" + std::string(100, 'u');

  std::vector<std::unique_ptr<RawConn>> uploads;
  for (std::uint32_t stream : {1u, 3u}) {
    uploads.push_back(std::make_unique<RawConn>(relay.Port()));
    ASSERT_TRUE(uploads.back()->Send(post));
    ASSERT_TRUE(peer.ReadUntil([stream](const auto& frames) { return h2::HasFrame(frames, h2::kHeaders, stream); }));
  }
  const std::uint64_t twoUploads = relay.MemoryHeld();
  RawConn third(relay.Port());
  ASSERT_TRUE(third.Send(post));
  EXPECT_TRUE(third.ReadToEnd());
  EXPECT_THAT(third.Statuses(), ::testing::ElementsAre(503));
  EXPECT_THAT(third.Received(), ::testing::HasSubstr("the relay is busy: too much is held for other visitors"));
  EXPECT_EQ(relay.MemoryHeld(), twoUploads) << "the refused upload holds nothing";

  // One upload gives up: its share comes back, and the next upload is let through to the tunnel.
  uploads.front().reset();
  ASSERT_TRUE(Eventually([&] { return relay.MemoryHeld() < twoUploads; }));
  uploads.push_back(std::make_unique<RawConn>(relay.Port()));
  ASSERT_TRUE(uploads.back()->Send(post));
  EXPECT_TRUE(peer.ReadUntil([](const auto& frames) { return h2::HasFrame(frames, h2::kHeaders, 5); }));
  // Every upload gone, nothing is held.
  uploads.clear();
  EXPECT_TRUE(Eventually([&] { return relay.MemoryHeld() == 0; })) << relay.MemoryHeld() << " bytes still held";
}

INSTANTIATE_TEST_SUITE_P(Loops, MemoryOnLoops, ::testing::Values(1, 2, 4));

// Visitors that stop reading large downloads hold their answers at the relay until the bound;
// then the answer that wants more is cut, while a visitor that holds little is still served, and
// nothing stays held once they are gone. The real client and a real upstream.
TEST(RelayMemoryBudget, StalledDownloadsAreCutAtTheBoundWhileOthersAreServed) {
  constexpr std::uint64_t kBig = 16 << 20;
  testutil::StreamUpstream upstream([](testutil::StreamExchange& ex) {
    if (ex.Target() != "/big") {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsmall");
      return;
    }
    if (!ex.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\nConnection: close\r\n\r\n"))
      return;
    const std::string piece(64 << 10, 'd');
    for (std::uint64_t sent = 0; sent < kBig; sent += piece.size())
      if (!ex.Write(piece)) return;
  });
  relay::RelayConfig config = TestConfig();
  config.maxMemory = 2 << 20;
  RunningRelay relay(config);
  ChildProcess client({ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relay.Port()), "-token", "good-token",
                       "-subdomain", "dl", "-port", std::to_string(upstream.Port())});
  ASSERT_TRUE(client.WaitFor("dl.localhost", 10s)) << client.Output();
  const std::string host = "Host: " + HostFor("dl", relay.Port()) + "\r\n";

  // Six answers of up to 512 KiB each at the relay want twice what large holders may take.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<RawConn>(relay.Port()));
    ASSERT_TRUE(stalled.back()->Send("GET /big HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  }
  ASSERT_TRUE(Eventually([&] { return relay.MemoryHeld() >= (1 << 20); })) << relay.MemoryHeld();
  for (int i = 0; i < 3; ++i) {
    RawConn small(relay.Port());
    ASSERT_TRUE(small.Send("GET /small HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_TRUE(small.ReadUntil("small")) << small.Received();
    EXPECT_THAT(small.Statuses(), ::testing::ElementsAre(200));
    EXPECT_LE(relay.MemoryHeld(), config.maxMemory);
  }

  // Each stalled visitor now reads what it is sent: some answers were cut at the bound, never
  // passed off as whole (the announced length is not reached).
  int cut = 0;
  for (auto& visitor : stalled) {
    EXPECT_TRUE(visitor->ReadToEnd());
    const std::size_t headEnd = visitor->Received().find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << visitor->Received().substr(0, 200);
    if (visitor->Received().size() - headEnd - 4 < kBig) ++cut;
  }
  EXPECT_GE(cut, 1);
  stalled.clear();
  EXPECT_TRUE(Eventually([&] { return relay.MemoryHeld() == 0; })) << relay.MemoryHeld() << " bytes still held";
}

TEST(RelayAnswerFields, FieldsPastTheCapResetTheStreamAndTheTunnelGoesOn) {
  // 70 copies of a 4,000-byte field pass the 256 KiB cap on fields; 50 stay under it.
  const struct {
    const char* name;
    std::string head;
    std::string trailers;  // empty: the answer ends with its data
    bool cut;
  } cases[] = {
      {"a head past the cap", std::string(1, kStatus200) + FieldBomb(70), "", true},
      {"trailers past the cap", std::string(1, kStatus200), FieldBomb(70), true},
      {"trailers under the cap", std::string(1, kStatus200), FieldBomb(50), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningRelay relay(TestConfig());
    ClientLoop loop;
    h2::Peer peer(loop, relay.Port(), "fields");
    ASSERT_TRUE(peer.Switched());
    const std::string get = "GET /x HTTP/1.1\r\nHost: " + HostFor("fields", relay.Port()) + "\r\n\r\n";
    RawConn visitor(relay.Port());
    ASSERT_TRUE(visitor.Send(get));
    ASSERT_TRUE(peer.ReadUntil([](const auto& frames) { return h2::HasFrame(frames, h2::kHeaders, 1); }));

    std::string answer = h2::MakeFrame(h2::kHeaders, h2::kEndHeaders, 1, c.head);
    if (c.trailers.empty()) {
      answer += h2::MakeFrame(h2::kData, h2::kEndStream, 1, "hello");
    } else {
      answer += h2::MakeFrame(h2::kData, 0, 1, "hello");
      answer += h2::MakeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, c.trailers);
    }
    ASSERT_TRUE(peer.Send(answer));
    if (c.cut) {
      EXPECT_TRUE(peer.ReadUntil([](const auto& frames) { return h2::HasFrame(frames, h2::kRstStream, 1); }));
      EXPECT_TRUE(visitor.ReadToEnd());
      // Never passed off as whole: a 502 before the head, or a body with no last chunk.
      if (visitor.Statuses() == std::vector<int>{200}) {
        EXPECT_THAT(visitor.Received(), ::testing::Not(::testing::HasSubstr("0\r\n\r\n")));
      } else {
        EXPECT_THAT(visitor.Statuses(), ::testing::ElementsAre(502)) << visitor.Received();
      }
    } else {
      EXPECT_TRUE(visitor.ReadUntil("5\r\nhello\r\n0\r\n\r\n")) << visitor.Received();
    }

    // The tunnel itself goes on: the next request is its next stream, and is answered.
    RawConn after(relay.Port());
    ASSERT_TRUE(after.Send(get));
    ASSERT_TRUE(peer.ReadUntil([](const auto& frames) { return h2::HasFrame(frames, h2::kHeaders, 3); }));
    ASSERT_TRUE(peer.Send(h2::MakeFrame(h2::kHeaders, h2::kEndHeaders, 3, std::string(1, kStatus200)) +
                          h2::MakeFrame(h2::kData, h2::kEndStream, 3, "next")));
    EXPECT_TRUE(after.ReadUntil("4\r\nnext\r\n0\r\n\r\n")) << after.Received();
  }
}

}  // namespace
}  // namespace relaytest
