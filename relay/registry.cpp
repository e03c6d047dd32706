#include "relay/registry.h"

#include <vector>

namespace relay {

std::shared_ptr<Tunnel> Registry::Find(const std::string& name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

void Registry::Put(const std::string& name, std::shared_ptr<Tunnel> tunnel) {
  std::shared_ptr<Tunnel>& slot = byName_[name];
  if (slot) Count(*slot, -1);
  Count(*tunnel, +1);
  slot = std::move(tunnel);
}

void Registry::Release(const std::string& name, const Tunnel* tunnel) {
  const auto it = byName_.find(name);
  if (it == byName_.end() || it->second.get() != tunnel) return;
  Count(*tunnel, -1);
  byName_.erase(it);
}

std::size_t Registry::HeldBy(const std::string& tokenKey) const {
  const auto it = byToken_.find(tokenKey);
  return it == byToken_.end() ? 0 : it->second;
}

void Registry::Count(const Tunnel& tunnel, int delta) {
  std::size_t& held = byToken_[tunnel.TokenKey()];
  held += delta;
  if (held == 0) byToken_.erase(tunnel.TokenKey());
}

void Registry::CloseAll() {
  // Close() of a tunnel ends its session, which releases its name: work on a copy.
  std::vector<std::shared_ptr<Tunnel>> all;
  for (const auto& [name, t] : byName_) all.push_back(t);
  for (const auto& t : all) t->Close();
}

}  // namespace relay
