// The hub's history, fan-out and channels, and the JSON text of an event.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/inspector/event_json.h"
#include "client/inspector/hub.h"

namespace client::inspector {
namespace {

EncodedEvent text(const std::string& s) { return std::make_shared<const std::string>(s); }
EncodedEvent numbered(int n) { return text(std::to_string(n)); }

std::vector<std::string> texts(const std::vector<EncodedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(*e);
  return out;
}

std::vector<std::string> range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(HubTest, HistoryKeepsTheNewest200OldestFirst) {
  inspectorHub hub;
  for (int i = 1; i <= 201; ++i) hub.publishEncoded(numbered(i));
  EXPECT_EQ(texts(hub.history()), range(2, 201));
}

TEST(HubTest, HistorySharesTheEncodedTextWithSubscribers) {
  inspectorHub hub;
  auto channel = hub.subscribe("0x1");
  EncodedEvent event = text("{}");
  hub.publishEncoded(event);
  EXPECT_EQ(hub.history().at(0).get(), event.get());
  EXPECT_EQ(channel->tryReceive().get(), event.get());
}

TEST(HubTest, SubscriberThatReadsNothingGetsTheFirst64AndLaterOnesWhenItReadsAgain) {
  inspectorHub hub;
  hub.publishEncoded(numbered(0));  // before subscribing: history only
  auto channel = hub.subscribe("0xa");
  for (int i = 1; i <= 100; ++i) hub.publishEncoded(numbered(i));
  EXPECT_EQ(channel->size(), 64u);
  ASSERT_EQ(*channel->tryReceive(), "1");
  hub.publishEncoded(numbered(101));
  std::vector<std::string> rest;
  while (auto e = channel->tryReceive()) rest.push_back(*e);
  std::vector<std::string> expected = range(2, 64);
  expected.push_back("101");
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(hub.history().size(), 102u);
}

TEST(HubTest, SubscribeUnsubscribeBookkeeping) {
  inspectorHub hub;
  auto first = hub.subscribe("0x10");
  auto second = hub.subscribe("0x10");  // same id: replaces the first
  auto other = hub.subscribe("0x20");
  EXPECT_EQ(hub.subscriberCount(), 2u);
  hub.publishEncoded(numbered(1));
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(second->size(), 1u);

  hub.unsubscribe("0x99");  // unknown: nothing changes
  EXPECT_EQ(hub.subscriberCount(), 2u);
  hub.unsubscribe("0x10");
  hub.publishEncoded(numbered(2));
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(other->size(), 2u);
}

TEST(HubTest, WakerRunsOnceForAnArmedChannelOnly) {
  inspectorHub hub;
  int wakes = 0;
  auto channel = hub.subscribe("0x1", [&] { ++wakes; });
  hub.publishEncoded(numbered(1));
  EXPECT_EQ(wakes, 0);  // nobody asked to be woken
  EXPECT_EQ(*channel->receiveOrArm(), "1");
  EXPECT_EQ(channel->receiveOrArm(), nullptr);  // empty: armed now
  hub.publishEncoded(numbered(2));
  hub.publishEncoded(numbered(3));
  EXPECT_EQ(wakes, 1);
}

TEST(HubTest, ByteBoundKeepsTheNewestThatFitAndStillOffersOversizedEventsLive) {
  inspectorHub hub(200, 10);
  auto channel = hub.subscribe("0x1");
  hub.publishEncoded(text("aaaa"));
  hub.publishEncoded(text("bbbb"));
  EXPECT_EQ(texts(hub.history()), (std::vector<std::string>{"aaaa", "bbbb"}));
  hub.publishEncoded(text("cccc"));  // 12 bytes would be too many: the oldest goes
  EXPECT_EQ(texts(hub.history()), (std::vector<std::string>{"bbbb", "cccc"}));
  hub.publishEncoded(text("0123456789"));  // exactly the bound: alone
  EXPECT_EQ(texts(hub.history()), (std::vector<std::string>{"0123456789"}));
  hub.publishEncoded(text("0123456789X"));  // larger than the bound: not retained at all
  EXPECT_EQ(texts(hub.history()), (std::vector<std::string>{"0123456789"}));
  EXPECT_EQ(channel->size(), 5u);
  std::string last;
  while (auto e = channel->tryReceive()) last = *e;
  EXPECT_EQ(last, "0123456789X");
}

TEST(HubTest, DefaultBoundsAre200EventsAnd256MiB) {
  EXPECT_EQ(inspectorHub::defaultHistoryLimit, 200u);
  EXPECT_EQ(inspectorHub::defaultHistoryByteLimit, 256u * 1024 * 1024);
}

common::InspectorEvent sampleEvent() {
  common::InspectorEvent event;
  event.RequestID = "0xc000123";
  event.Method = "GET";
  event.Path = "/api/users?id=3&sort=<name>";
  event.Headers = common::MakeHeaders({
      {"X-Trace", std::vector<std::string>{"a", "b"}},
      {"Accept", std::vector<std::string>{"*/*"}},
      {"X-Empty", std::nullopt},
  });
  event.ReqBody = nullptr;
  event.StatusCode = 200;
  event.ResHeaders = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"text/plain"}}});
  event.ResBody = common::MakeBody("hello\xff");
  event.DurationMs = 12;
  event.RemoteIP = "203.0.113.9";
  event.Timestamp = common::Time{1700000000, 120000000, 3600};  // 22:13:20.12 UTC
  return event;
}

TEST(EventJsonTest, EventTextIsByteExact) {
  auto encoded = encodeEvent(sampleEvent());
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  EXPECT_EQ(**encoded,
            R"({"duration_ms":12,"headers":{"Accept":["*/*"],"X-Empty":null,"X-Trace":["a","b"]},)"
            R"("method":"GET","path":"/api/users?id=3\u0026sort=\u003cname\u003e","remote_ip":"203.0.113.9",)"
            R"("req_body":null,"request_id":"0xc000123","res_body":"aGVsbG//",)"
            R"("res_headers":{"Content-Type":["text/plain"]},"status_code":200,)"
            R"("timestamp":"2023-11-14T23:13:20.12+01:00"})");
}

TEST(EventJsonTest, AbsentAndEmptyValues) {
  common::InspectorEvent event = sampleEvent();
  event.Headers = nullptr;
  event.ReqBody = common::MakeBody("");
  event.ResBody = common::MakeBody("");
  event.Timestamp = common::Time{0, 0, 0};
  auto encoded = encodeEvent(event);
  ASSERT_TRUE(encoded.ok());
  EXPECT_NE((*encoded)->find(R"("headers":null,)"), std::string::npos);
  EXPECT_NE((*encoded)->find(R"("req_body":"",)"), std::string::npos);
  EXPECT_NE((*encoded)->find(R"("res_body":"",)"), std::string::npos);
  EXPECT_NE((*encoded)->find(R"("timestamp":"1970-01-01T00:00:00Z"})"), std::string::npos);
  EXPECT_EQ((*encoded)->find('\n'), std::string::npos);
}

TEST(EventJsonTest, EventThatCannotBeEncodedIsDroppedSilently) {
  common::InspectorEvent event = sampleEvent();
  event.Timestamp.offsetSeconds = 24 * 3600;
  EXPECT_FALSE(encodeEvent(event).ok());
  inspectorHub hub;
  auto channel = hub.subscribe("0x1");
  hub.publish(event);
  EXPECT_TRUE(hub.history().empty());
  EXPECT_EQ(channel->size(), 0u);
  hub.publish(sampleEvent());
  EXPECT_EQ(hub.history().size(), 1u);
  EXPECT_EQ(channel->size(), 1u);
  hub.unsubscribe("0x1");
}

}  // namespace
}  // namespace client::inspector
