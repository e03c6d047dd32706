#include "relay/registry.h"

#include <vector>

namespace relay {

std::shared_ptr<Tunnel> Registry::Find(const std::string& name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

void Registry::Put(const std::string& name, std::shared_ptr<Tunnel> tunnel) { byName_[name] = std::move(tunnel); }

void Registry::Release(const std::string& name, const Tunnel* tunnel) {
  const auto it = byName_.find(name);
  if (it != byName_.end() && it->second.get() == tunnel) byName_.erase(it);
}

void Registry::CloseAll() {
  // Close() of a tunnel ends its session, which releases its name: work on a copy.
  std::vector<std::shared_ptr<Tunnel>> all;
  for (const auto& [name, t] : byName_) all.push_back(t);
  for (const auto& t : all) t->Close();
}

}  // namespace relay
