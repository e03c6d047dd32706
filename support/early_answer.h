#pragma once
// What every server of this system does with the rest of a request body once the request has
// been answered before the body ended (an app that refuses an upload at once, a redirect): the
// rest is read and dropped, never held, so that the client reads the answer rather than a reset,
// and so that the connection can carry the next request. These are the bounds of that drain,
// shared by local mode's HTTP/1.1 and HTTP/2 servers and by the relay.
//
// - A drain goes on while bytes keep coming: a pause of kDrainIdle without one ends it, and it
//   never lasts more than kDrainCap in all. A client that has read the answer and stops sending
//   (as most do) ends it at once; one that goes on sending a large body at a few MiB/s is
//   drained within the cap.
// - At most kDrainKeepAliveBytes left of a declared body: the answer keeps the connection, and
//   the rest is drained after it. More, or a body of unknown length still arriving: the answer
//   says "Connection: close", and what still comes is drained under the same bounds (a linger)
//   before the connection ends.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace support {

inline constexpr std::chrono::seconds kDrainIdle{2};
inline constexpr std::chrono::seconds kDrainCap{10};
inline constexpr std::uint64_t kDrainKeepAliveBytes = 16u << 20;

// Whether an answer written while `remaining` bytes of the body are still to come (none: a
// body of unknown length) may keep the connection.
constexpr bool DrainKeepsConnection(std::optional<std::uint64_t> remaining) {
  return remaining && *remaining <= kDrainKeepAliveBytes;
}

// The end of one drain: kDrainIdle after the last progress, kDrainCap after the start.
class DrainDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DrainDeadline(Clock::time_point start = Clock::now())
      : cap_(start + kDrainCap), idle_(start + kDrainIdle) {}

  // Bytes came: the idle bound starts again.
  void Moved(Clock::time_point now = Clock::now()) { idle_ = now + kDrainIdle; }
  Clock::time_point Until() const { return std::min(idle_, cap_); }
  bool Passed(Clock::time_point now = Clock::now()) const { return now >= Until(); }

 private:
  Clock::time_point cap_;
  Clock::time_point idle_;
};

}  // namespace support
