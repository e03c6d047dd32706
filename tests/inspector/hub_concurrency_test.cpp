// Publishing from many threads at once while subscribers come, go and read.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/inspector/hub.h"

namespace client::inspector {
namespace {

constexpr int kPublishers = 4;
constexpr int kPerPublisher = 2000;

EncodedEvent Tagged(int publisher, int n) {
  return std::make_shared<const std::string>(std::to_string(publisher) + ":" + std::to_string(n));
}

std::pair<int, int> Parse(const std::string& text) {
  auto colon = text.find(':');
  return {std::stoi(text.substr(0, colon)), std::stoi(text.substr(colon + 1))};
}

TEST(HubConcurrencyTest, ConcurrentPublishersKeepEachChannelInOrderAndTheHistoryBounded) {
  InspectorHub hub;

  // A reader that sleeps on its waker, as a stream handler does, and so never misses a wake-up.
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool woken = false;
  auto channel = hub.Subscribe("0xreader", [&] {
    std::lock_guard lock(wakeMu);
    woken = true;
    wakeCv.notify_one();
  });
  std::atomic<bool> done{false};
  std::vector<std::string> received;
  std::thread reader([&] {
    for (;;) {
      if (EncodedEvent e = channel->ReceiveOrArm()) {
        received.push_back(*e);
        continue;
      }
      std::unique_lock lock(wakeMu);
      wakeCv.wait_for(lock, std::chrono::milliseconds(20), [&] { return woken; });
      woken = false;
      if (done && channel->size() == 0) break;
    }
  });

  std::atomic<bool> churn{true};
  std::thread churner([&] {
    for (int i = 0; churn; ++i) {
      std::string id = "0x" + std::to_string(i % 7);
      auto c = hub.Subscribe(id);
      (void)hub.History();
      hub.Unsubscribe(id);
    }
  });

  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < kPerPublisher; ++n) {
        hub.PublishEncoded(Tagged(p, n));
        // Let the reader keep up most of the time; a full channel is covered elsewhere.
        if (n % 32 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  churn = false;
  churner.join();
  done = true;
  {
    std::lock_guard lock(wakeMu);
    woken = true;
    wakeCv.notify_one();
  }
  reader.join();

  // Each publisher's events arrive in the order that publisher sent them, none twice.
  std::map<int, int> lastSeen;
  for (const auto& text : received) {
    auto [p, n] = Parse(text);
    auto found = lastSeen.find(p);
    if (found != lastSeen.end()) {
      EXPECT_GT(n, found->second) << text;
    }
    lastSeen[p] = n;
  }
  EXPECT_FALSE(received.empty());

  auto history = hub.History();
  EXPECT_EQ(history.size(), 200u);
  std::map<int, int> lastInHistory;
  for (const auto& e : history) {
    auto [p, n] = Parse(*e);
    if (lastInHistory.count(p)) {
      EXPECT_GT(n, lastInHistory[p]);
    }
    lastInHistory[p] = n;
  }
  EXPECT_EQ(hub.SubscriberCount(), 1u);
}

// However a subscription falls among concurrent publishes, the history it is given and the
// events its channel then receives hold every event exactly once.
TEST(HubConcurrencyTest, SubscriptionSplitsEveryEventIntoHistoryOrChannelExactlyOnce) {
  constexpr int kEvents = 60;  // within both the channel's 64 and the history's 200
  for (int round = 0; round < 200; ++round) {
    InspectorHub hub;
    std::atomic<bool> go{false};
    std::thread publisher([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kEvents; ++n) hub.PublishEncoded(std::make_shared<const std::string>(std::to_string(n)));
    });
    go = true;
    for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();  // lands at varied points
    InspectorHub::Subscription subscription = hub.SubscribeWithHistory("0xlate");
    publisher.join();

    std::vector<int> seen;
    for (const EncodedEvent& e : subscription.history) seen.push_back(std::stoi(*e));
    while (EncodedEvent e = subscription.channel->TryReceive()) seen.push_back(std::stoi(*e));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents)) << "round " << round;
    for (int n = 0; n < kEvents; ++n) ASSERT_EQ(seen[n], n) << "round " << round;
  }
}

}  // namespace
}  // namespace client::inspector
