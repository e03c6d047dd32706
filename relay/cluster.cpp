/*
 * Keeps this relay's claims on names in step with their leases in Redis. Claim and HolderElsewhere
 * hop to the home loop and hand the result back to the caller; Release and Stop send their work
 * there and return. held_ lists the names to renew: a successful claim adds one, a release or a
 * lost lease removes it, and RenewAll walks it on a timer and after each connection to Redis.
 * Answers about other holders go through a short-lived cache with its own mutex, since it is read
 * from any loop. Start must come first, as it sets the handlers and starts the client.
 */
#include "relay/cluster.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/lease.h"
#include "relay/peer_link.h"
#include "support/completion_tokens.h"

namespace relay {

namespace asio = boost::asio;

namespace {
using support::kAwait;
// How long a holder looked up in Redis is remembered, found or not.
constexpr std::chrono::milliseconds kRemember{1000};
// A bound on entries, checked after each insertion in OwnerHere: the 4097th first drops the
// expired ones, and if all are still fresh the whole cache goes. That costs only new questions to
// Redis.
constexpr std::size_t kRememberedNames = 4096;
}  // namespace

// Claims, renewals, releases and lookups all build their key here. Relays that disagreed on the
// prefix would not see each other's leases.
std::string NameKey(const std::string& name) { return "pontivex:name:" + name; }

support::Result<std::shared_ptr<Cluster>> Cluster::Make(asio::any_io_executor home, ClusterSettings settings,
                                                       std::function<void(const std::string&)> notice) {
  auto endpoint = redis::ParseUrl(settings.redisUrl);
  if (!endpoint.Ok()) return support::Error::Wrap("-redis: ", endpoint.error());
  // The last colon splits off the port, so a host may contain colons itself. "relay-a:7000"
  // passes; ":7000" has its colon at 0, and "relay-a:" has it at 7 with a size of 8, so both are
  // refused.
  const std::size_t colon = settings.nodeAddress.rfind(':');
  if (settings.nodeAddress.empty() || colon == std::string::npos || colon == 0 ||
      colon + 1 == settings.nodeAddress.size())
    return support::Error("-node-address: want HOST:PORT, the address other relays reach this one at");
  if (settings.nodeAddress.substr(colon + 1) == "0")
    return support::Error("-node-address: the other relays need a fixed port, not 0");
  if (settings.secret.empty()) return support::Error("-cluster-secret: the relays' shared secret is empty");
  auto redis = std::make_shared<redis::Client>(home, std::move(endpoint).value());
  return std::make_shared<Cluster>(std::move(home), std::move(settings), std::move(notice), std::move(redis));
}

// The proof is computed from settings_, not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before proof_.
Cluster::Cluster(asio::any_io_executor home, ClusterSettings settings, std::function<void(const std::string&)> notice,
                 std::shared_ptr<redis::Client> redis)
    : home_(home),
      settings_(std::move(settings)),
      proof_(PeerProof(settings_.secret)),
      notice_(std::move(notice)),
      redis_(std::move(redis)),
      renewTimer_(home) {}

Cluster::~Cluster() = default;

void Cluster::Start(std::function<void(const std::string&)> onLost, std::function<bool(const std::string&)> heldHere) {
  onLost_ = std::move(onLost);
  heldHere_ = std::move(heldHere);
  // The client keeps this handler and the cluster owns the client, so a strong reference here
  // would be a cycle that keeps both alive.
  std::weak_ptr<Cluster> weak = weak_from_this();
  redis_->OnConnected([weak] {
    const auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->notice_("cluster: connected to Redis; " + std::to_string(self->held_.size()) + " names to renew");
    // A restarted Redis has forgotten every lease: renew (and so set again) at once.
    asio::co_spawn(self->home_, self->RenewAll(), asio::detached);
  });
  redis_->Start();
  // The captured reference keeps the cluster alive until the loop sees stopped_, so Stop has to be
  // called for it to be destroyed.
  asio::co_spawn(home_, [self = shared_from_this()]() { return self->RenewLoop(); }, asio::detached);
}

void Cluster::Stop() {
  // Runs on the home loop, where stopped_ and the timer are used. Cancelling wakes RenewLoop out
  // of its wait; if it is inside RenewAll instead, the flag ends it before the next name. No lease
  // is deleted here: those left run out in Redis.
  asio::dispatch(home_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->renewTimer_.cancel();
    self->redis_->Close();
  });
}

bool Cluster::StoreReachable() const { return redis_->Connected(); }

asio::awaitable<Cluster::Verdict> Cluster::Claim(std::string name) {
  co_return co_await asio::co_spawn(home_, ClaimHere(std::move(name)), asio::use_awaitable);
}

asio::awaitable<Cluster::Verdict> Cluster::ClaimHere(std::string name) {
  const auto self = shared_from_this();  // the frame may outlive the relay's own reference
  if (stopped_) co_return Verdict{Verdict::Kind::kUnavailable, "the relay is stopping"};
  auto claimed = co_await redis::Claim(*redis_, NameKey(name), settings_.nodeAddress, settings_.leaseTime);
  if (!claimed.Ok()) {
    notice_("cluster: claim of " + name + " failed: " + claimed.error().message());
    co_return Verdict{Verdict::Kind::kUnavailable, claimed.error().message()};
  }
  if (!claimed->claimed) {
    notice_("cluster: " + name + " is held by relay " + claimed->owner + "; claim refused");
    co_return Verdict{Verdict::Kind::kTaken, claimed->owner};
  }
  // Added only after Redis granted the claim: RenewAll sets missing keys again, so a name listed
  // too early could be claimed by a renewal.
  held_.insert(name);
  // A holder remembered from before the claim would still send visitors to another relay for up to
  // a second.
  Forget(name);
  notice_("cluster: claimed " + name);
  co_return Verdict{Verdict::Kind::kClaimed, {}};
}

void Cluster::Release(std::string name) {
  asio::co_spawn(
      home_,
      [self = shared_from_this(), name = std::move(name)]() -> asio::awaitable<void> {
        // A successor here (a client that reconnected at once) keeps the claim, which is ours.
        if (self->heldHere_ && self->heldHere_(name)) co_return;
        // Removed before the command is awaited, so a renewal round that starts meanwhile does not
        // include the name.
        self->held_.erase(name);
        self->Forget(name);
        if (self->stopped_) co_return;
        // Deletes only while the key holds this relay's address. If another relay has taken the
        // name, the result is false, its lease stays and nothing is logged.
        auto released = co_await redis::Release(*self->redis_, NameKey(name), self->settings_.nodeAddress);
        if (!released.Ok())
          self->notice_("cluster: release of " + name + " failed (its lease runs out by itself): " +
                        released.error().message());
        else if (*released)
          self->notice_("cluster: released " + name);
      },
      asio::detached);
}

asio::awaitable<std::optional<std::string>> Cluster::HolderElsewhere(std::string name) {
  {
    // The block ends the lock before the co_await below: a mutex must not stay locked across a
    // suspension, which would block other loops and might resume on another thread.
    std::lock_guard lock(cacheMutex_);
    const auto it = cache_.find(name);
    // An empty holder is an answer too: a name recently found free, or held here, returns nothing
    // without asking Redis.
    if (it != cache_.end() && std::chrono::steady_clock::now() < it->second.until) co_return it->second.holder;
  }
  co_return co_await asio::co_spawn(home_, OwnerHere(std::move(name)), asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> Cluster::OwnerHere(std::string name) {
  const auto self = shared_from_this();
  if (stopped_) co_return std::nullopt;
  auto owner = co_await redis::Owner(*redis_, NameKey(name));
  // Out of reach: nobody known, and nothing remembered.
  if (!owner.Ok()) co_return std::nullopt;
  std::optional<std::string> holder = *owner;
  // A name held by this relay is not held elsewhere. Reporting it would make the relay pass
  // connections on to itself.
  if (holder && *holder == settings_.nodeAddress) holder.reset();
  std::lock_guard lock(cacheMutex_);
  cache_[name] = Remembered{holder, std::chrono::steady_clock::now() + kRemember};
  // Bounded: names looked up are forgotten once their moment has passed.
  if (cache_.size() > kRememberedNames) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(cache_, [now](const auto& entry) { return entry.second.until <= now; });
    // A flood of made-up names: start again rather than grow.
    if (cache_.size() > kRememberedNames) cache_.clear();
  }
  co_return holder;
}

void Cluster::Forget(const std::string& name) {
  std::lock_guard lock(cacheMutex_);
  cache_.erase(name);
}

asio::awaitable<void> Cluster::RenewLoop() {
  const auto self = shared_from_this();
  bool toldUnreachable = false;
  while (!stopped_) {
    // With the default lease of 6 s a round comes about every 2 s, so after a renewal at 0 s there
    // are tries near 2 s and 4 s before the lease runs out at 6 s.
    renewTimer_.expires_after(settings_.leaseTime / 3);
    co_await renewTimer_.async_wait(kAwait);
    if (stopped_) break;
    // Once an outage: the line for its end comes from the reconnection.
    const bool reachable = redis_->Connected();
    if (!reachable && !toldUnreachable)
      notice_("cluster: Redis out of reach (" + redis_->LastError().message() + "); tunnels here go on, new names wait");
    // Three rounds in one outage give one line: the first sets the flag, the next two find it set.
    // A round that finds Redis connected clears it for the next outage.
    toldUnreachable = !reachable;
    co_await RenewAll();
  }
}

asio::awaitable<void> Cluster::RenewAll() {
  const auto self = shared_from_this();
  // A copy, because claims and releases can change held_ while a renewal is awaited, which could
  // invalidate an iterator into the set.
  const std::vector<std::string> names(held_.begin(), held_.end());
  for (const std::string& name : names) {
    if (stopped_) co_return;
    auto renewed = co_await redis::Renew(*redis_, NameKey(name), settings_.nodeAddress, settings_.leaseTime);
    // Out of reach: the tunnel goes on; the lease is renewed, or set again, once Redis answers.
    if (!renewed.Ok()) continue;
    // Rounds can overlap, one from the timer and one from a reconnection. This check also keeps
    // the second from reporting a loss the first has already handled.
    if (!held_.contains(name)) continue;  // released meanwhile
    if (*renewed == redis::RenewOutcome::kReasserted) notice_("cluster: claim of " + name + " set again");
    if (*renewed == redis::RenewOutcome::kLost) {
      // Removed before onLost_ is told, so later rounds neither renew the name nor report it
      // again.
      held_.erase(name);
      notice_("cluster: lost " + name + " to another relay; its tunnel here ends");
      if (onLost_) onLost_(name);
    }
  }
}

}  // namespace relay
