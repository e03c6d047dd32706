/*
 * Fans each encoded event out to live subscribers and keeps a bounded history. Publish encodes and
 * hands over to PublishEncoded, which updates the history and copies the subscriber list under one
 * exclusive lock, then offers the event after releasing it. SubscribeWithHistory takes the same
 * lock, so registration and snapshot fall wholly before or after that step of a publish.
 */
#include "client/inspector/hub.h"

#include <mutex>
#include <utility>

#include "client/inspector/event_json.h"

namespace client::inspector {

InspectorHub::InspectorHub(std::size_t historyLimit, std::size_t historyByteLimit)
    : historyLimit(historyLimit), historyByteLimit(historyByteLimit) {}

void InspectorHub::PublishEncoded(EncodedEvent event) {
  // A null event would be dereferenced for its size below.
  if (!event) return;
  std::vector<std::shared_ptr<EventChannel>> channels;
  {
    std::unique_lock lock(mu_);
    if (historyLimit > 0 && event->size() <= historyByteLimit) {
      history_.push_back(event);
      historyBytes_ += event->size();
      // Evicts from the oldest end. With a 100-byte limit, 40 and 40 held and 30 arriving make
      // 110, so the first 40 goes and 70 remain. The new event fits alone, so the loop stops
      // before removing it.
      while (history_.size() > historyLimit || historyBytes_ > historyByteLimit) {
        historyBytes_ -= history_.front()->size();
        history_.pop_front();
      }
    }
    channels.reserve(subscribers_.size());
    // The copied pointers keep a channel alive if Unsubscribe runs before its Offer.
    for (const auto& entry : subscribers_) channels.push_back(entry.second);
  }
  for (const auto& channel : channels) channel->Offer(event);
}

std::shared_ptr<EventChannel> InspectorHub::Subscribe(const std::string& id,
                                                      std::function<void()> waker) {
  auto channel = std::make_shared<EventChannel>(std::move(waker));
  std::unique_lock lock(mu_);
  subscribers_[id] = channel;
  return channel;
}

InspectorHub::Subscription InspectorHub::SubscribeWithHistory(const std::string& id,
                                                             std::function<void()> waker) {
  Subscription subscription{std::make_shared<EventChannel>(std::move(waker)), {}};
  std::unique_lock lock(mu_);
  subscribers_[id] = subscription.channel;
  subscription.history.assign(history_.begin(), history_.end());
  return subscription;
}

void InspectorHub::Unsubscribe(const std::string& id) {
  std::shared_ptr<EventChannel> removed;  // released after the lock, with its queued events
  std::unique_lock lock(mu_);
  auto found = subscribers_.find(id);
  if (found == subscribers_.end()) return;
  removed = std::move(found->second);
  subscribers_.erase(found);
}

std::vector<EncodedEvent> InspectorHub::History() const {
  std::shared_lock lock(mu_);
  return {history_.begin(), history_.end()};
}

std::size_t InspectorHub::SubscriberCount() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

void InspectorHub::Publish(const common::InspectorEvent& event) {
  auto encoded = EncodeEvent(event);
  if (!encoded.Ok()) return;
  PublishEncoded(std::move(encoded).value());
}

}  // namespace client::inspector
