/*
 * Keeps the shared name table and the per-token tally in step under one mutex, then brings the
 * loops' copies up to date. Claim and Release change both maps together, drop the lock and post a
 * Refresh to every loop. Holder and Count take no lock themselves: their callers hold it.
 */
#include "relay/registry.h"

#include <boost/asio/post.hpp>

namespace relay {

Registry::Registry(std::vector<boost::asio::any_io_executor> loops)
    : loops_(std::move(loops)), shared_(std::make_shared<Shared>()) {
  // Sized once, here: the vector never grows later, so a loop can use its own element without the
  // mutex.
  shared_->copies.resize(loops_.size());
}

std::shared_ptr<Tunnel> Registry::Shared::Holder(const std::string& name) const {
  const auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

void Registry::Shared::Count(const Tunnel& tunnel, int delta) {
  std::size_t& held = byToken[tunnel.TokenKey()];
  // A delta of -1 converts to the largest size_t and the sum wraps: 3 becomes 2.
  held += delta;
  if (held == 0) byToken.erase(tunnel.TokenKey());
}

void Registry::Shared::Refresh(std::size_t loop, const std::string& name) {
  std::shared_ptr<Tunnel> holder;
  {
    std::lock_guard lock(mutex);
    // Read when the task runs, not when the change was made, so a late task still copies the
    // current holder.
    holder = Holder(name);
  }
  Names& copy = copies[loop];
  if (holder) copy[name] = std::move(holder);
  else copy.erase(name);
}

std::shared_ptr<Tunnel> Registry::Route(std::size_t loop, const std::string& name) {
  Names& copy = shared_->copies[loop];
  const auto it = copy.find(name);
  if (it != copy.end() && it->second->Open()) return it->second;
  // Not known here yet, or closed (a successor may have it): the registry decides.
  return Find(name);
}

std::shared_ptr<Tunnel> Registry::Find(const std::string& name) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->Holder(name);
}

Registry::ClaimResult Registry::Claim(const std::string& name, const std::shared_ptr<Tunnel>& tunnel,
                                      const Tunnel* replace, std::size_t maxPerToken) {
  {
    std::lock_guard lock(shared_->mutex);
    std::shared_ptr<Tunnel>& slot = shared_->byName[name];
    const auto counted = shared_->byToken.find(tunnel->TokenKey());
    std::size_t held = counted == shared_->byToken.end() ? 0 : counted->second;
    // With a limit of 10, a token holding 10 names can retake one of them (9 counted) but not add
    // another.
    if (slot && slot->TokenKey() == tunnel->TokenKey() && held > 0) --held;
    const ClaimResult refusal = held >= maxPerToken                                ? ClaimResult::kTooManyForToken
                                : slot && slot->Open() && slot.get() != replace ? ClaimResult::kHeld
                                                                                : ClaimResult::kGranted;
    if (refusal != ClaimResult::kGranted) {
      // The lookup by [] above inserted an empty slot for an unknown name; left there, size()
      // would count it and All() would return a null.
      if (!slot) shared_->byName.erase(name);
      return refusal;
    }
    // Must precede the assignment to slot, which may drop the last reference to the old tunnel.
    if (slot) shared_->Count(*slot, -1);
    shared_->Count(*tunnel, +1);
    slot = tunnel;
  }
  Publish(name);
  return ClaimResult::kGranted;
}

bool Registry::Release(const std::string& name, const Tunnel* tunnel) {
  {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->byName.find(name);
    // A replaced tunnel ends here: Claim has already taken it off the tally.
    if (it == shared_->byName.end() || it->second.get() != tunnel) return false;
    shared_->Count(*tunnel, -1);
    shared_->byName.erase(it);
  }
  Publish(name);
  return true;
}

void Registry::Publish(const std::string& name) {
  for (std::size_t loop = 0; loop < loops_.size(); ++loop)
    boost::asio::post(loops_[loop], [shared = shared_, loop, name] { shared->Refresh(loop, name); });
}

std::vector<std::shared_ptr<Tunnel>> Registry::All() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<Tunnel>> all;
  for (const auto& [name, t] : shared_->byName) all.push_back(t);
  return all;
}

std::size_t Registry::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->byName.size();
}

std::size_t Registry::HeldBy(const std::string& tokenKey) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->byToken.find(tokenKey);
  return it == shared_->byToken.end() ? 0 : it->second;
}

}  // namespace relay
