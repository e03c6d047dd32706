/*
 * Keeps the shares of all reservations in one total under one mutex; GrowTo only raises a share,
 * Release returns it whole.
 */
#include "relay/body_budget.h"

namespace relay {

bool BodyBudget::Reservation::GrowTo(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  const std::uint64_t more = bytes - held_;
  BodyBudget& budget = *owner_;
  std::lock_guard lock(budget.mutex_);
  // Nobody else holds anything. With a limit of 100, a lone 150 passes; another body's 1 byte is
  // then refused, 151 being over 100.
  const bool alone = budget.used_ == held_;
  if (!alone && budget.used_ + more > budget.limit_) return false;
  budget.used_ += more;
  held_ = bytes;
  return true;
}

void BodyBudget::Reservation::Release() {
  if (held_ == 0) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->used_ -= held_;
  held_ = 0;
}

std::uint64_t BodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace relay
