#include "relay/memory_budget.h"

#include <utility>

namespace relay {

bool MemoryBudget::TryTake(std::uint64_t more, std::uint64_t heldBefore) {
  const std::uint64_t after = heldBefore + more;
  // Holders past their share may not eat into the quarter kept for the small ones.
  const std::uint64_t ceiling = after <= kShare ? limit_ : limit_ - limit_ / 4;
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Alone: whatever the others hold is small beside the bound (a few heads being read).
    const bool alone = used - heldBefore <= limit_ / 8;
    if (!alone && used + more > ceiling) {
      refusals_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed)) return true;
  }
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::move(other.owner_)), held_(std::exchange(other.held_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool MemoryBudget::Reservation::GrowTo(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  if (owner_ && !owner_->TryTake(bytes - held_, held_)) return false;
  held_ = bytes;
  return true;
}

void MemoryBudget::Reservation::Shrink(std::uint64_t bytes) {
  if (bytes > held_) bytes = held_;
  if (bytes == 0) return;
  held_ -= bytes;
  if (owner_) owner_->GiveBack(bytes);
}

}  // namespace relay
