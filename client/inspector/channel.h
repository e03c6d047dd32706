#pragma once
// One stream subscriber's queue of encoded events: room for 64, a send that never waits, and a
// waker so that a reader on an event loop can sleep until something arrives.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace client::inspector {

// The JSON text of one event, made once and shared read-only by the history and every channel.
using EncodedEvent = std::shared_ptr<const std::string>;

class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 64;

  // `waker` is called, outside the channel's lock and on the offering thread, when an event
  // arrives for a reader that armed the channel. It must not block; it is fixed for the
  // channel's life, so offering threads can call it without further synchronisation.
  explicit EventChannel(std::function<void()> waker = {});

  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Queues the event unless 64 are already waiting; never waits. False when it was dropped.
  bool Offer(EncodedEvent event);

  // The oldest queued event, or null when none waits.
  EncodedEvent TryReceive();

  // Like tryReceive, but when nothing waits the channel is armed: the next offer calls the waker
  // once. The reader calls this, and only sleeps after it returned null.
  EncodedEvent ReceiveOrArm();

  std::size_t size() const;

 private:
  EncodedEvent PopLocked();

  const std::function<void()> waker;
  mutable std::mutex mu_;
  // A fixed ring: `head_` is the oldest entry, `count_` entries follow it (mod capacity).
  std::array<EncodedEvent, kCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool armed_ = false;
};

}  // namespace client::inspector
