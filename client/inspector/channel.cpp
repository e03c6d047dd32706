#include "client/inspector/channel.h"

#include <utility>

namespace client::inspector {

eventChannel::eventChannel(std::function<void()> waker) : waker_(std::move(waker)) {}

bool eventChannel::offer(EncodedEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == capacity) return false;
    ring_[(head_ + count_) % capacity] = std::move(event);
    ++count_;
    wake = std::exchange(armed_, false);
  }
  if (wake && waker_) waker_();
  return true;
}

EncodedEvent eventChannel::popLocked() {
  if (count_ == 0) return nullptr;
  EncodedEvent event = std::move(ring_[head_]);
  head_ = (head_ + 1) % capacity;
  --count_;
  return event;
}

EncodedEvent eventChannel::tryReceive() {
  std::lock_guard lock(mu_);
  return popLocked();
}

EncodedEvent eventChannel::receiveOrArm() {
  std::lock_guard lock(mu_);
  EncodedEvent event = popLocked();
  armed_ = (event == nullptr);
  return event;
}

std::size_t eventChannel::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace client::inspector
