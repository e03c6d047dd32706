#pragma once
// Which tunnel holds which subdomain, and how many names each token holds. Owned by the relay's
// event loop; no locking.

#include <memory>
#include <string>
#include <unordered_map>

#include "relay/tunnel.h"

namespace relay {

class Registry {
 public:
  // The holder of the name, or null.
  std::shared_ptr<Tunnel> Find(const std::string& name) const;
  // Makes `tunnel` the holder, replacing any previous one.
  void Put(const std::string& name, std::shared_ptr<Tunnel> tunnel);
  // Frees the name if `tunnel` still holds it; a successor keeps it.
  void Release(const std::string& name, const Tunnel* tunnel);
  // Closes every tunnel (shutdown).
  void CloseAll();
  std::size_t size() const noexcept { return byName_.size(); }
  // Names held by tunnels registered with the token whose TokenKey is `tokenKey`.
  std::size_t HeldBy(const std::string& tokenKey) const;

 private:
  void Count(const Tunnel& tunnel, int delta);

  std::unordered_map<std::string, std::shared_ptr<Tunnel>> byName_;
  std::unordered_map<std::string, std::size_t> byToken_;
};

}  // namespace relay
