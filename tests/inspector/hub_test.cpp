// The hub's history, fan-out and channels, and the JSON text of an event.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/inspector/event_json.h"
#include "client/inspector/hub.h"

namespace client::inspector {
namespace {

// An encoded event is a shared pointer to immutable text, so the history and the channels can hold
// the same string without copying it.
EncodedEvent Text(const std::string& s) { return std::make_shared<const std::string>(s); }
EncodedEvent Numbered(int n) { return Text(std::to_string(n)); }

std::vector<std::string> Texts(const std::vector<EncodedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(*e);
  return out;
}

// Both ends are included: Range(2, 201) has 200 elements.
std::vector<std::string> Range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
  return out;
}

// One event more than the limit: publishing 201 pushes out "1" and leaves 2 to 201 in publishing
// order.
TEST(HubTest, HistoryKeepsTheNewest200OldestFirst) {
  InspectorHub hub;
  for (int i = 1; i <= 201; ++i) hub.PublishEncoded(Numbered(i));
  EXPECT_EQ(Texts(hub.History()), Range(2, 201));
}

TEST(HubTest, HistorySharesTheEncodedTextWithSubscribers) {
  InspectorHub hub;
  auto channel = hub.Subscribe("0x1");
  EncodedEvent event = Text("{}");
  hub.PublishEncoded(event);
  // Compares addresses, not text, so a copy made on the way would fail. The local `event` keeps
  // the string alive after the temporary history is gone.
  EXPECT_EQ(hub.History().at(0).get(), event.get());
  EXPECT_EQ(channel->TryReceive().get(), event.get());
}

// A full channel refuses new events instead of dropping old ones. Of 1 to 100 it holds 1 to 64;
// reading "1" frees a slot, which 101 then takes, so 65 to 100 are lost to this reader.
TEST(HubTest, SubscriberThatReadsNothingGetsTheFirst64AndLaterOnesWhenItReadsAgain) {
  InspectorHub hub;
  hub.PublishEncoded(Numbered(0));  // before subscribing: history only
  auto channel = hub.Subscribe("0xa");
  for (int i = 1; i <= 100; ++i) hub.PublishEncoded(Numbered(i));
  EXPECT_EQ(channel->size(), 64u);
  ASSERT_EQ(*channel->TryReceive(), "1");
  hub.PublishEncoded(Numbered(101));
  std::vector<std::string> rest;
  while (auto e = channel->TryReceive()) rest.push_back(*e);
  std::vector<std::string> expected = Range(2, 64);
  expected.push_back("101");
  EXPECT_EQ(rest, expected);
  // Events 0 to 101 are all here: a full channel doesn't keep an event out of the history.
  EXPECT_EQ(hub.History().size(), 102u);
}

TEST(HubTest, SubscribeUnsubscribeBookkeeping) {
  InspectorHub hub;
  auto first = hub.Subscribe("0x10");
  auto second = hub.Subscribe("0x10");  // same id: replaces the first
  auto other = hub.Subscribe("0x20");
  EXPECT_EQ(hub.SubscriberCount(), 2u);
  hub.PublishEncoded(Numbered(1));
  // The replaced channel is still held by its reader but receives nothing more.
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(second->size(), 1u);

  hub.Unsubscribe("0x99");  // unknown: nothing changes
  EXPECT_EQ(hub.SubscriberCount(), 2u);
  hub.Unsubscribe("0x10");
  hub.PublishEncoded(Numbered(2));
  // Unsubscribing stops delivery but leaves the queued event in the channel for whoever still
  // holds it.
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(other->size(), 2u);
}

// A channel is armed only when ReceiveOrArm finds it empty, and the wake-up disarms it. A reader
// must therefore drain the channel until it gets null before it can count on being woken again.
TEST(HubTest, WakerRunsOnceForAnArmedChannelOnly) {
  InspectorHub hub;
  int wakes = 0;
  auto channel = hub.Subscribe("0x1", [&] { ++wakes; });
  hub.PublishEncoded(Numbered(1));
  EXPECT_EQ(wakes, 0);  // nobody asked to be woken
  // This call returns an event, so it doesn't arm the channel.
  EXPECT_EQ(*channel->ReceiveOrArm(), "1");
  EXPECT_EQ(channel->ReceiveOrArm(), nullptr);  // empty: armed now
  hub.PublishEncoded(Numbered(2));
  hub.PublishEncoded(Numbered(3));
  // Event 2 used up the arming, so event 3 arrives without a second wake-up although nothing was
  // read in between.
  EXPECT_EQ(wakes, 1);
}

TEST(HubTest, ByteBoundKeepsTheNewestThatFitAndStillOffersOversizedEventsLive) {
  // Up to 200 events but only 10 bytes of text, so the byte bound is the one that acts here.
  InspectorHub hub(200, 10);
  auto channel = hub.Subscribe("0x1");
  hub.PublishEncoded(Text("aaaa"));
  hub.PublishEncoded(Text("bbbb"));
  EXPECT_EQ(Texts(hub.History()), (std::vector<std::string>{"aaaa", "bbbb"}));
  hub.PublishEncoded(Text("cccc"));  // 12 bytes would be too many: the oldest goes
  EXPECT_EQ(Texts(hub.History()), (std::vector<std::string>{"bbbb", "cccc"}));
  // Ten bytes fit only if both earlier events, 8 bytes together, are removed.
  hub.PublishEncoded(Text("0123456789"));  // exactly the bound: alone
  EXPECT_EQ(Texts(hub.History()), (std::vector<std::string>{"0123456789"}));
  // At 11 bytes it could never fit, so it is skipped without evicting what the history already
  // holds.
  hub.PublishEncoded(Text("0123456789X"));  // larger than the bound: not retained at all
  EXPECT_EQ(Texts(hub.History()), (std::vector<std::string>{"0123456789"}));
  // The byte bound governs the history alone: the channel got all five events, the oversized one
  // included.
  EXPECT_EQ(channel->size(), 5u);
  std::string last;
  while (auto e = channel->TryReceive()) last = *e;
  EXPECT_EQ(last, "0123456789X");
}

TEST(HubTest, DefaultBoundsAre200EventsAnd256MiB) {
  EXPECT_EQ(InspectorHub::kDefaultHistoryLimit, 200u);
  EXPECT_EQ(InspectorHub::kDefaultHistoryByteLimit, 256u * 1024 * 1024);
}

common::InspectorEvent SampleEvent() {
  common::InspectorEvent event;
  event.requestId = "0xc000123";
  event.method = "GET";
  event.path = "/api/users?id=3&sort=<name>";
  event.headers = common::MakeHeaders({
      {"X-Trace", std::vector<std::string>{"a", "b"}},
      {"Accept", std::vector<std::string>{"*/*"}},
      {"X-Empty", std::nullopt},
  });
  event.reqBody = nullptr;
  event.statusCode = 200;
  event.resHeaders = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"text/plain"}}});
  // The 0xff byte makes the body invalid as UTF-8; its six bytes become "aGVsbG//" in base64.
  event.resBody = common::MakeBody("hello\xff");
  event.durationMs = 12;
  event.remoteIp = "203.0.113.9";
  event.timestamp = common::Time{1700000000, 120000000, 3600};  // 22:13:20.12 UTC
  return event;
}

// Pins the exact text: keys in alphabetical order, bodies in base64, a header without values as
// null, and the fraction without trailing zeros (.12).
TEST(EventJsonTest, EventTextIsByteExact) {
  auto encoded = EncodeEvent(SampleEvent());
  ASSERT_TRUE(encoded.Ok()) << encoded.error().message();
  EXPECT_EQ(**encoded,
            R"({"duration_ms":12,"headers":{"Accept":["*/*"],"X-Empty":null,"X-Trace":["a","b"]},)"
            R"("method":"GET","path":"/api/users?id=3\u0026sort=\u003cname\u003e","remote_ip":"203.0.113.9",)"
            R"("req_body":null,"request_id":"0xc000123","res_body":"aGVsbG//",)"
            R"("res_headers":{"Content-Type":["text/plain"]},"status_code":200,)"
            R"("timestamp":"2023-11-14T23:13:20.12+01:00"})");
}

// Absent and empty must stay distinct: a null pointer is written as null, an empty body as "".
// With a zero offset and no fraction the time ends in plain "Z".
TEST(EventJsonTest, AbsentAndEmptyValues) {
  common::InspectorEvent event = SampleEvent();
  event.headers = nullptr;
  event.reqBody = common::MakeBody("");
  event.resBody = common::MakeBody("");
  event.timestamp = common::Time{0, 0, 0};
  auto encoded = EncodeEvent(event);
  ASSERT_TRUE(encoded.Ok());
  EXPECT_NE((*encoded)->find(R"("headers":null,)"), std::string::npos);
  EXPECT_NE((*encoded)->find(R"("req_body":"",)"), std::string::npos);
  EXPECT_NE((*encoded)->find(R"("res_body":"",)"), std::string::npos);
  EXPECT_NE((*encoded)->find(R"("timestamp":"1970-01-01T00:00:00Z"})"), std::string::npos);
  EXPECT_EQ((*encoded)->find('\n'), std::string::npos);
}

TEST(EventJsonTest, EventThatCannotBeEncodedIsDroppedSilently) {
  common::InspectorEvent event = SampleEvent();
  // An offset of a full 24 hours has no valid form in the timestamp, so encoding fails.
  event.timestamp.offsetSeconds = 24 * 3600;
  EXPECT_FALSE(EncodeEvent(event).Ok());
  InspectorHub hub;
  auto channel = hub.Subscribe("0x1");
  // Publish reports no error to its caller; the failure shows only in the unchanged history and
  // channel.
  hub.Publish(event);
  EXPECT_TRUE(hub.History().empty());
  EXPECT_EQ(channel->size(), 0u);
  // A valid event afterwards shows that the dropped one left the hub working.
  hub.Publish(SampleEvent());
  EXPECT_EQ(hub.History().size(), 1u);
  EXPECT_EQ(channel->size(), 1u);
  hub.Unsubscribe("0x1");
}

}  // namespace
}  // namespace client::inspector
