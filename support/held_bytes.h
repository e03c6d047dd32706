#pragma once
// How much of a multiplexed connection's incoming data waits for consumers that have not taken
// it yet, and when to open the connection's flow-control window again.
//
// Every stream has a window of its own, which bounds what one stalled consumer holds. The
// connection's window is given back as bytes arrive, so a stalled stream holds back nobody
// else, but only while the bytes held over all streams stay under a limit; past it, the credit
// waits until consumers take bytes. So however many streams stall, the connection holds at most
// the limit plus one connection window. Nothing here is locked: one loop thread owns it.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

namespace support {

class HeldBytes {
 public:
  explicit HeldBytes(std::size_t limit) : limit_(limit) {}

  // `received` bytes arrived on the connection; `kept` of them wait for a consumer.
  void Arrived(std::size_t received, std::size_t kept) {
    owed_ += received;
    held_ += kept;
  }
  // Bytes that waited were taken, or dropped with their consumer.
  void Released(std::size_t n) { held_ -= std::min(n, held_); }
  // The connection-level credit to give back now: all that is owed, or nothing while the bytes
  // held are at the limit.
  std::size_t TakeCredit() { return held_ >= limit_ ? 0 : std::exchange(owed_, 0); }
  std::size_t Held() const noexcept { return held_; }

 private:
  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t owed_ = 0;
};

// One stream's part of the bytes held: what it added and has not yet given back. Whatever is
// left goes back when the last holder lets go (the stream, and the hooks of its pipe, which may
// outlive it), so no byte stays counted after its stream is gone.
class HeldShare {
 public:
  explicit HeldShare(std::function<void(std::size_t)> release) : release_(std::move(release)) {}
  ~HeldShare() { ReleaseAll(); }
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;

  void Add(std::size_t n) { unread_ += n; }
  void Release(std::size_t n) {
    n = std::min(n, unread_);
    unread_ -= n;
    if (n > 0 && release_) release_(n);
  }
  void ReleaseAll() { Release(unread_); }

 private:
  std::function<void(std::size_t)> release_;
  std::size_t unread_ = 0;
};

}  // namespace support
