/*
 * Keeps two tables under one mutex: the addresses whose turn is taken, and the failure count and
 * last failure time of each remembered address. DelayFor only reads the count and RecordFailure
 * raises it, so a delay based on earlier failures must be asked for first.
 */
#include "relay/registration_throttle.h"

#include <algorithm>

namespace relay {

RegistrationThrottle::Turn::~Turn() {
  // A moved-from Turn must stop here: TryTurn destroys one while still holding the mutex, and
  // locking again would deadlock.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->turnsTaken_.erase(address_);
}

std::optional<RegistrationThrottle::Turn> RegistrationThrottle::TryTurn(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (!turnsTaken_.insert(address).second) return std::nullopt;
  return Turn(*this, address);
}

std::chrono::milliseconds RegistrationThrottle::DelayFor(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return std::chrono::milliseconds::zero();
  if (now - it->second.last >= kMemory) {
    byAddress_.erase(it);
    return std::chrono::milliseconds::zero();
  }
  const unsigned failures = it->second.failures;
  if (failures < kFreeFailures) return std::chrono::milliseconds::zero();
  // Failures 3, 4 and 5 give 250, 500 and 1000 ms; 8 would give 8000 and is cut to 5000. The limit
  // of 16 keeps the shift in range.
  const unsigned doublings = std::min(failures - kFreeFailures, 16u);
  return std::min(kMaxDelay, kFirstDelay * (1u << doublings));
}

unsigned RegistrationThrottle::RecordFailure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) {
    // Before the insertion, so the table never exceeds kMaxAddresses.
    MakeRoom(now);
    it = byAddress_.emplace(address, Record{}).first;
  } else if (now - it->second.last >= kMemory) {
    it->second.failures = 0;
  }
  it->second.last = now;
  return ++it->second.failures;
}

void RegistrationThrottle::RecordSuccess(const std::string& address) {
  std::lock_guard lock(mutex_);
  byAddress_.erase(address);
}

std::size_t RegistrationThrottle::size() const {
  std::lock_guard lock(mutex_);
  return byAddress_.size();
}

// The caller must hold mutex_. The full scans run only when the table is full.
void RegistrationThrottle::MakeRoom(Clock::time_point now) {
  if (byAddress_.size() < kMaxAddresses) return;
  std::erase_if(byAddress_, [now](const auto& entry) { return now - entry.second.last >= kMemory; });
  if (byAddress_.size() < kMaxAddresses) return;
  const auto stalest = std::min_element(byAddress_.begin(), byAddress_.end(),
                                        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  byAddress_.erase(stalest);
}

}  // namespace relay
