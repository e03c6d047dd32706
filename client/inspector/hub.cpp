#include "client/inspector/hub.h"

#include <mutex>
#include <utility>

#include "client/inspector/event_json.h"

namespace client::inspector {

inspectorHub::inspectorHub(std::size_t historyLimit, std::size_t historyByteLimit)
    : historyLimit_(historyLimit), historyByteLimit_(historyByteLimit) {}

void inspectorHub::publishEncoded(EncodedEvent event) {
  if (!event) return;
  std::vector<std::shared_ptr<eventChannel>> channels;
  {
    std::unique_lock lock(mu_);
    if (historyLimit_ > 0 && event->size() <= historyByteLimit_) {
      history_.push_back(event);
      historyBytes_ += event->size();
      while (history_.size() > historyLimit_ || historyBytes_ > historyByteLimit_) {
        historyBytes_ -= history_.front()->size();
        history_.pop_front();
      }
    }
    channels.reserve(subscribers_.size());
    for (const auto& entry : subscribers_) channels.push_back(entry.second);
  }
  for (const auto& channel : channels) channel->offer(event);
}

std::shared_ptr<eventChannel> inspectorHub::subscribe(const std::string& id,
                                                      std::function<void()> waker) {
  auto channel = std::make_shared<eventChannel>(std::move(waker));
  std::unique_lock lock(mu_);
  subscribers_[id] = channel;
  return channel;
}

void inspectorHub::unsubscribe(const std::string& id) {
  std::shared_ptr<eventChannel> removed;  // released after the lock, with its queued events
  std::unique_lock lock(mu_);
  auto found = subscribers_.find(id);
  if (found == subscribers_.end()) return;
  removed = std::move(found->second);
  subscribers_.erase(found);
}

std::vector<EncodedEvent> inspectorHub::history() const {
  std::shared_lock lock(mu_);
  return {history_.begin(), history_.end()};
}

std::size_t inspectorHub::subscriberCount() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

void inspectorHub::publish(const common::InspectorEvent& event) {
  auto encoded = encodeEvent(event);
  if (!encoded.ok()) return;
  publishEncoded(std::move(encoded).value());
}

}  // namespace client::inspector
