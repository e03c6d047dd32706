#pragma once
// The bytes of public request bodies the relay holds at once, across all connections: a body is
// read only while it fits, so visitors that upload slowly (or never finish) cannot add up to
// more memory than this. A body is counted from the moment its reading starts until the relay
// has handed it to its tunnel's queue, which has its own bound. When nothing is held, one body of
// any size is let in, so that a lone upload is never refused for its size alone. Shared by the
// relay's loops.

#include <cstdint>
#include <memory>
#include <mutex>

namespace relay {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One body's share; given back when released or destroyed.
  class Reservation {
   public:
    explicit Reservation(std::shared_ptr<BodyBudget> owner) : owner_(std::move(owner)) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }
    // Makes the share `bytes` in all; false (and unchanged) when that does not fit.
    bool GrowTo(std::uint64_t bytes);
    void Release();
    std::uint64_t Held() const noexcept { return held_; }

   private:
    std::shared_ptr<BodyBudget> owner_;
    std::uint64_t held_ = 0;
  };

  Reservation Open() { return Reservation(shared_from_this()); }
  std::uint64_t Used() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

}  // namespace relay
