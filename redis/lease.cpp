// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "redis/lease.h"

#include <utility>
#include <vector>

namespace redis {

namespace {

// KEYS[1] the name, ARGV[1] the owner's value, ARGV[2] the time-to-live in milliseconds.
// Replies {1, value} when claimed (or already held by the value), {0, holder} when taken.
constexpr const char* kClaimScript = R"lua(
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return {1, ARGV[1]} end
local holder = redis.call('GET', KEYS[1])
if holder == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return {1, holder}
end
return {0, holder}
)lua";

// 1 held (time-to-live restarted), 2 re-set because the key was missing, 0 someone else's.
constexpr const char* kRenewScript = R"lua(
local holder = redis.call('GET', KEYS[1])
if holder == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
if holder == false then
  redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2])
  return 2
end
return 0
)lua";

// 1 deleted, 0 not ours (or gone).
constexpr const char* kReleaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// The reply as a value, or an error for a failed command, a Redis error reply or a reply of an
// unexpected kind.
support::Result<Reply> Expect(support::Result<Reply> reply, std::string_view what, ReplyKind kind) {
  if (!reply) return support::Error::Wrap(std::string(what) + ": ", reply.error());
  if (reply->IsError()) return support::Error(std::string(what) + ": " + reply->text);
  if (reply->kind != kind)
    return support::Error(std::string(what) + ": unexpected " + KindName(reply->kind) + " reply");
  return reply;
}

support::Error BadTtl(std::string_view what) {
  return support::Error(std::string(what) + ": the time-to-live must be at least 1 ms");
}

}  // namespace

boost::asio::awaitable<support::Result<ClaimOutcome>> Claim(Client& client, std::string key, std::string value,
                                                            std::chrono::milliseconds ttl) {
  if (ttl.count() < 1) co_return BadTtl("lease claim");
  std::vector<std::string> args{"EVAL", kClaimScript, "1", std::move(key), std::move(value), std::to_string(ttl.count())};
  auto reply = Expect(co_await client.Command(std::move(args)), "lease claim", ReplyKind::kArray);
  if (!reply) co_return reply.error();
  const auto& elements = reply->elements;
  if (elements.size() != 2 || elements[0].kind != ReplyKind::kInteger || elements[1].kind != ReplyKind::kString)
    co_return support::Error("lease claim: unexpected reply from the script");
  ClaimOutcome outcome;
  outcome.claimed = elements[0].integer == 1;
  outcome.owner = elements[1].text;
  co_return outcome;
}

boost::asio::awaitable<support::Result<RenewOutcome>> Renew(Client& client, std::string key, std::string value,
                                                            std::chrono::milliseconds ttl) {
  if (ttl.count() < 1) co_return BadTtl("lease renew");
  std::vector<std::string> args{"EVAL", kRenewScript, "1", std::move(key), std::move(value),
                                std::to_string(ttl.count())};
  auto reply = Expect(co_await client.Command(std::move(args)), "lease renew", ReplyKind::kInteger);
  if (!reply) co_return reply.error();
  switch (reply->integer) {
    case 1: co_return RenewOutcome::kHeld;
    case 2: co_return RenewOutcome::kReasserted;
    case 0: co_return RenewOutcome::kLost;
    default: co_return support::Error("lease renew: unexpected reply from the script");
  }
}

boost::asio::awaitable<support::Result<bool>> Release(Client& client, std::string key, std::string value) {
  std::vector<std::string> args{"EVAL", kReleaseScript, "1", std::move(key), std::move(value)};
  auto reply = Expect(co_await client.Command(std::move(args)), "lease release", ReplyKind::kInteger);
  if (!reply) co_return reply.error();
  co_return reply->integer == 1;
}

boost::asio::awaitable<support::Result<std::optional<std::string>>> Owner(Client& client, std::string key) {
  std::vector<std::string> args{"GET", std::move(key)};
  auto reply = co_await client.Command(std::move(args));
  if (!reply) co_return support::Error::Wrap("lease owner: ", reply.error());
  if (reply->IsNil()) co_return std::optional<std::string>();
  auto checked = Expect(std::move(reply), "lease owner", ReplyKind::kString);
  if (!checked) co_return checked.error();
  co_return std::optional<std::string>(std::move(checked->text));
}

}  // namespace redis
