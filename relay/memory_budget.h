#pragma once
// Every byte the relay holds on behalf of others, counted once against one relay-wide bound:
// messages queued to tunnels, request bodies (buffered whole or streamed), answers waiting for
// slow visitors, tunnel messages being received, request heads waiting for their tunnel, and the
// pipes of upgraded connections. Each holder takes a Reservation and grows it as it holds more;
// growth that does not fit is refused, and the holder refuses its exchange (503 for a request
// not yet sent, a reset for a stream) while everyone else goes on.
//
// So that holders that take a lot cannot starve the rest, the last quarter of the bound is kept
// for holders still within their small share (kShare): an exchange that holds little is refused
// only when the whole bound is spent. A holder is never refused for its own size while all the
// others together hold less than an eighth of the bound, so a single upload up to the body limit
// fits beside the small things in flight.
//
// Shared by the relay's loops: the count is one atomic, touched once per piece held or given
// back; a Reservation itself belongs to one holder at a time.

#include <atomic>
#include <cstdint>
#include <memory>

namespace relay {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  // What one holder may take without regard to the kept quarter: a few buffers of 8-16 KiB.
  static constexpr std::uint64_t kShare = 64 * 1024;

  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // One holder's part; given back when released, shrunk or destroyed.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(std::shared_ptr<MemoryBudget> owner) : owner_(std::move(owner)) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    // Makes the part `bytes` in all; false (and unchanged) when that does not fit. A reservation
    // of no budget (default-made) takes anything.
    bool GrowTo(std::uint64_t bytes);
    bool Add(std::uint64_t bytes) { return GrowTo(held_ + bytes); }
    // Gives back `bytes` (at most all that is held).
    void Shrink(std::uint64_t bytes);
    void Release() { Shrink(held_); }
    std::uint64_t Held() const noexcept { return held_; }

   private:
    std::shared_ptr<MemoryBudget> owner_;
    std::uint64_t held_ = 0;
  };

  Reservation Open() { return Reservation(shared_from_this()); }
  std::uint64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::uint64_t Limit() const noexcept { return limit_; }
  // Reservations refused since the start, for the log and the health answer.
  std::uint64_t Refusals() const noexcept { return refusals_.load(std::memory_order_relaxed); }

 private:
  bool TryTake(std::uint64_t more, std::uint64_t heldBefore);
  void GiveBack(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> refusals_{0};
};

}  // namespace relay
