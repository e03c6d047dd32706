/*
 * Passes encoded events from offering threads to a reader through a mutex-guarded ring; an empty
 * receive sets the arm flag and the next accepted offer clears it, so a burst wakes the reader
 * once.
 */
#include "client/inspector/channel.h"

#include <utility>

namespace client::inspector {

EventChannel::EventChannel(std::function<void()> waker) : waker(std::move(waker)) {}

bool EventChannel::Offer(EncodedEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == kCapacity) return false;
    // With head_ at 62 and count_ at 3, the event lands in slot (62 + 3) % 64 = 1.
    ring_[(head_ + count_) % kCapacity] = std::move(event);
    ++count_;
    wake = std::exchange(armed_, false);
  }
  if (wake && waker) waker();
  return true;
}

EncodedEvent EventChannel::PopLocked() {
  if (count_ == 0) return nullptr;
  EncodedEvent event = std::move(ring_[head_]);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return event;
}

EncodedEvent EventChannel::TryReceive() {
  std::lock_guard lock(mu_);
  return PopLocked();
}

EncodedEvent EventChannel::ReceiveOrArm() {
  std::lock_guard lock(mu_);
  EncodedEvent event = PopLocked();
  armed_ = (event == nullptr);
  return event;
}

std::size_t EventChannel::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace client::inspector
