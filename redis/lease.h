#pragma once
// Leases on names: a key held by one owner (its value) for a time-to-live, renewed while the
// owner lives, so a name whose owner died comes free by itself. Each helper is one command (a
// Lua script where it must compare and act at once), so it needs the client only until the
// command was sent.
//
//   Claim    SET key value NX PX ttl; taken: who holds it. Claiming a name one already holds
//            succeeds and restarts its time-to-live.
//   Renew    held: time-to-live restarted; the key is missing (expired, or a restarted Redis
//            that forgot it): set again, kReasserted; someone else holds it: kLost.
//   Release  deletes the key only while it still holds the value.
//   Owner    the value held, or none.
//
// A Redis error reply (wrong key type, a script error) comes back as an error, like a failed
// command. The time-to-live is whole milliseconds, at least 1.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "redis/client.h"
#include "support/error.h"

namespace redis {

struct ClaimOutcome {
  bool claimed = false;
  std::string owner;  // the holder's value: `value` itself when claimed
};

enum class RenewOutcome { kHeld, kReasserted, kLost };

// The arguments are taken by value and the client is used only before the first suspension:
// the client must live until the call is made, not until it completes.
boost::asio::awaitable<support::Result<ClaimOutcome>> Claim(Client& client, std::string key, std::string value,
                                                            std::chrono::milliseconds ttl);
boost::asio::awaitable<support::Result<RenewOutcome>> Renew(Client& client, std::string key, std::string value,
                                                            std::chrono::milliseconds ttl);
// True when the key held `value` and was deleted; false when it was someone else's or gone.
boost::asio::awaitable<support::Result<bool>> Release(Client& client, std::string key, std::string value);
boost::asio::awaitable<support::Result<std::optional<std::string>>> Owner(Client& client, std::string key);

}  // namespace redis
