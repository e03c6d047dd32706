#pragma once
// The inspector hub: encodes each answered exchange once, retains the newest ones and fans every
// new one out to the stream clients connected at that moment. Start-up builds one only when the
// inspector runs, and wires the forwarder's exchange observer to it.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/inspector/channel.h"
#include "client/inspector/event_json.h"
#include "common/inspector_event.h"

namespace client::inspector {

class InspectorHub {
 public:
  static constexpr std::size_t kDefaultHistoryLimit = 200;
  // 200 events with bodies near their 50 MiB limits would hold gigabytes; the retained events
  // never take more than this many encoded bytes together.
  static constexpr std::size_t kDefaultHistoryByteLimit = std::size_t{256} << 20;

  explicit InspectorHub(std::size_t historyLimit = kDefaultHistoryLimit,
                        std::size_t historyByteLimit = kDefaultHistoryByteLimit);

  InspectorHub(const InspectorHub&) = delete;
  InspectorHub& operator=(const InspectorHub&) = delete;

  // Retains the encoded event and offers it to every subscriber without waiting. The newest
  // events, up to historyLimit, are retained whenever they fit in historyByteLimit; an event
  // larger than that bound alone is not retained but still offered live.
  void PublishEncoded(EncodedEvent event);

  // Encodes the event, retains it and fans it out. Never fails towards the caller: an event that
  // cannot be encoded is dropped silently. Safe to call from any thread.
  void Publish(const common::InspectorEvent& event);

  // Registers a new channel under `id`, replacing any registered under the same id. It gets
  // only events published after this call. `waker`: see EventChannel.
  std::shared_ptr<EventChannel> Subscribe(const std::string& id, std::function<void()> waker = {});

  struct Subscription {
    std::shared_ptr<EventChannel> channel;
    std::vector<EncodedEvent> history;  // oldest first
  };
  // Subscribe and History under one lock: every event is either in `history` or offered to
  // `channel`, never both and never neither, however long the caller takes to write the history.
  Subscription SubscribeWithHistory(const std::string& id, std::function<void()> waker = {});

  // Removes the channel registered under `id`, if any. Events still queued in it are dropped
  // with it; a publish that copied it just before may still queue one more, which nobody reads.
  void Unsubscribe(const std::string& id);

  // The retained events, oldest first: references copied under the read lock, so the caller
  // writes them without holding it.
  std::vector<EncodedEvent> History() const;

  std::size_t SubscriberCount() const;

 private:
  const std::size_t historyLimit;
  const std::size_t historyByteLimit;

  // Guards the three members below; held only for list and map work, never while sending to a
  // channel or writing to a client.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<EventChannel>> subscribers_;
  std::deque<EncodedEvent> history_;
  std::size_t historyBytes_ = 0;  // sum of the sizes of the texts in history_
};

}  // namespace client::inspector
