/*
 * Counts open connections under one mutex: Admit tests the total cap before the per-address one
 * and raises both counts, and the destructor of the slot it returns calls Release to lower them.
 */
#include "relay/connection_limits.h"

namespace relay {

ConnectionLimits::Slot ConnectionLimits::Admit(const std::string& address, std::string& refusal, bool perAddress) {
  std::lock_guard lock(mutex_);
  if (total_ >= maxTotal_) {
    refusal = std::to_string(maxTotal_) + " connections open in total";
    return {};
  }
  std::size_t& mine = perAddress_[address];
  if (perAddress && mine >= maxPerAddress_) {
    refusal = std::to_string(maxPerAddress_) + " connections open from that address";
    return {};
  }
  // Counted even when perAddress is false, since Release lowers this for any admitted slot.
  ++mine;
  ++total_;
  return Slot(shared_from_this(), address);
}

std::size_t ConnectionLimits::Total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionLimits::From(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

void ConnectionLimits::Release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --total_;
  const auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  // Erasing at zero keeps departed addresses from piling up.
  if (--it->second == 0) perAddress_.erase(it);
}

}  // namespace relay
