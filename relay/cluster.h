#pragma once
// Cluster mode: several relays behind one load balancer share their names through leases in
// Redis. A relay claims a name for its tunnel with an atomic set-if-absent whose value is the
// relay's node address and whose lease lasts RelayConfig::leaseTime; it renews the leases of its
// names every third of that while their tunnels live (setting them again when a restarted Redis
// forgot them) and releases a name when its tunnel ends. A relay that dies loses its names when
// their leases run out, and its clients claim them again through another relay. A public
// connection for a name another relay holds is passed on to that relay (peer_link.h).
//
// The Redis client and the set of names held live on the relay's first loop; the members below
// may be called from any loop and hop there themselves.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "redis/client.h"
#include "support/error.h"

namespace relay {

struct ClusterSettings {
  std::string redisUrl;
  std::string nodeAddress;
  std::string secret;
  std::chrono::milliseconds leaseTime{std::chrono::seconds(6)};
};

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  // What a claim found.
  struct Verdict {
    enum class Kind { kClaimed, kTaken, kUnavailable } kind = Kind::kUnavailable;
    std::string detail;  // kTaken: the holder's node address; kUnavailable: why
  };

  // `home` is the loop the Redis client runs on; `notice` writes a line of the relay's log.
  // Failures: "-redis: ..." (the URL), "-node-address: ...".
  static support::Result<std::shared_ptr<Cluster>> Make(boost::asio::any_io_executor home, ClusterSettings settings,
                                                       std::function<void(const std::string&)> notice);
  ~Cluster();

  // Connects to Redis (and again whenever the connection is lost) and starts renewing leases.
  // `onLost` runs on the home loop for a name another relay now holds: its tunnel must end.
  // `heldHere` tells whether a tunnel here holds the name now (a release then leaves it be).
  void Start(std::function<void(const std::string&)> onLost, std::function<bool(const std::string&)> heldHere);
  void Stop();

  boost::asio::awaitable<Verdict> Claim(std::string name);
  // Gives up the name (the tunnel that held it here has ended), unless a tunnel here holds it
  // again by then; returns at once.
  void Release(std::string name);
  // The node address of the other relay holding `name`, or nothing (no one, this relay, or
  // Redis out of reach). Remembered for a moment, so a crowd of visitors asks Redis once.
  boost::asio::awaitable<std::optional<std::string>> HolderElsewhere(std::string name);
  // The holder named for `name` could not be reached: ask Redis again next time.
  void Forget(const std::string& name);

  const std::string& NodeAddress() const noexcept { return settings_.nodeAddress; }
  const std::string& Proof() const noexcept { return proof_; }
  bool StoreReachable() const;

  Cluster(boost::asio::any_io_executor home, ClusterSettings settings, std::function<void(const std::string&)> notice,
          std::shared_ptr<redis::Client> redis);

 private:
  boost::asio::awaitable<Verdict> ClaimHere(std::string name);
  boost::asio::awaitable<std::optional<std::string>> OwnerHere(std::string name);
  boost::asio::awaitable<void> RenewLoop();
  boost::asio::awaitable<void> RenewAll();

  boost::asio::any_io_executor home_;
  ClusterSettings settings_;
  std::string proof_;
  std::function<void(const std::string&)> notice_;
  std::function<void(const std::string&)> onLost_;
  std::function<bool(const std::string&)> heldHere_;
  std::shared_ptr<redis::Client> redis_;
  boost::asio::steady_timer renewTimer_;
  // Home loop only: the names this relay holds.
  std::set<std::string> held_;
  bool stopped_ = false;

  struct Remembered {
    std::optional<std::string> holder;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex cacheMutex_;
  std::unordered_map<std::string, Remembered> cache_;
};

// The Redis key of a name.
std::string NameKey(const std::string& name);

}  // namespace relay
