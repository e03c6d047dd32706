#pragma once
// Which tunnel holds which subdomain, and how many names each token holds.
//
// The registry itself is shared by every event loop of the relay and guarded by a mutex; only
// registrations, their ends and the misses below take it. Each loop also keeps its own copy of
// the names for routing public requests (Route), touched only on that loop and brought up to
// date by a task posted to it after every change: routing a request takes no lock. A name the
// copy does not know yet, or whose tunnel has closed, is looked up in the registry itself, so a
// change is seen at once on every loop.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "relay/tunnel.h"

namespace relay {

class Registry {
 public:
  // One copy for each loop, in the order given; loop numbers index `loops`.
  explicit Registry(std::vector<boost::asio::any_io_executor> loops);

  // On loop `loop` only: the holder of the name, or null.
  std::shared_ptr<Tunnel> Route(std::size_t loop, const std::string& name);

  // From any loop: the holder of the name, or null.
  std::shared_ptr<Tunnel> Find(const std::string& name) const;

  enum class ClaimResult { kGranted, kHeld, kTooManyForToken };
  // Makes `tunnel` the holder if the name is free, its holder has closed, or its holder is
  // `replace` (a holder found dead). Each token holds at most `maxPerToken` names; taking a name
  // from a tunnel of the same token (a client reconnecting) frees that tunnel's place. Checked
  // and done under one lock, so two registrations on different loops cannot both win.
  ClaimResult Claim(const std::string& name, const std::shared_ptr<Tunnel>& tunnel, const Tunnel* replace,
                    std::size_t maxPerToken);
  // Frees the name if `tunnel` still holds it (true); a successor keeps it.
  bool Release(const std::string& name, const Tunnel* tunnel);
  // Every holder now (shutdown).
  std::vector<std::shared_ptr<Tunnel>> All() const;
  std::size_t size() const;
  // Names held by tunnels registered with the token whose TokenKey is `tokenKey`.
  std::size_t HeldBy(const std::string& tokenKey) const;

 private:
  using Names = std::unordered_map<std::string, std::shared_ptr<Tunnel>>;
  struct Shared {
    mutable std::mutex mutex;
    Names byName;
    std::unordered_map<std::string, std::size_t> byToken;
    // One per loop; each touched only on its loop.
    std::vector<Names> copies;
    std::shared_ptr<Tunnel> Holder(const std::string& name) const;
    void Count(const Tunnel& tunnel, int delta);
    // On loop `loop`: its copy of `name` made equal to the registry's.
    void Refresh(std::size_t loop, const std::string& name);
  };
  // Tells every loop that `name` changed.
  void Publish(const std::string& name);

  std::vector<boost::asio::any_io_executor> loops_;
  // Shared with the tasks posted to the loops, which may run after the registry is gone.
  std::shared_ptr<Shared> shared_;
};

}  // namespace relay
