// Leases against a real redis-server: two owners racing for names, renewals and releases by
// the wrong owner, a lease that runs out, and a claim re-asserted on a restarted, empty server.

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "redis/lease.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "redis/client.h"
#include "redis/redis_server.h"
#include "redis/test_loop.h"
#include "support/completion_tokens.h"
#include "support/process.h"

namespace redis {
namespace {

namespace asio = boost::asio;
using redistest::Eventually;
using redistest::RedisServer;
using redistest::RunTest;
using std::chrono::milliseconds;

constexpr milliseconds kLong{30000};

class RedisLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::IgnoreSigpipe();
    ASSERT_TRUE(server_.Running()) << server_.Failure();
  }

  asio::awaitable<std::shared_ptr<Client>> Connected() {
    auto endpoint = ParseUrl(server_.Url());
    EXPECT_TRUE(endpoint);
    auto client = std::make_shared<Client>(io_.get_executor(), *endpoint);
    client->Start();
    const auto failure = co_await client->WaitConnected(milliseconds(10000));
    EXPECT_FALSE(failure) << failure.message();
    co_return client;
  }

  RedisServer server_;
  asio::io_context io_;
};

template <class T>
T Must(support::Result<T> result) {
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : T{};
}

TEST_F(RedisLeaseTest, OfTwoOwnersRacingForANameExactlyOneClaimsIt) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto first = co_await Connected();
    auto second = co_await Connected();
    constexpr int kNames = 50;
    struct Race {
      std::optional<support::Result<ClaimOutcome>> first, second;
    };
    std::vector<Race> races(kNames);
    for (int i = 0; i < kNames; ++i) {
      // Both claims are in flight together, each on its own connection.
      for (const bool isFirst : {true, false}) {
        asio::co_spawn(
            io_,
            [&, i, isFirst]() -> asio::awaitable<void> {
              Client& client = isFirst ? *first : *second;
              auto outcome = co_await Claim(client, "tunnel:" + std::to_string(i), isFirst ? "relay-a" : "relay-b", kLong);
              (isFirst ? races[i].first : races[i].second).emplace(std::move(outcome));
            },
            asio::detached);
      }
    }
    EXPECT_TRUE(co_await Eventually([&] {
      for (const auto& race : races)
        if (!race.first || !race.second) return false;
      return true;
    }));
    for (int i = 0; i < kNames; ++i) {
      SCOPED_TRACE(i);
      if (!races[i].first || !races[i].second) continue;
      const ClaimOutcome a = Must(std::move(*races[i].first));
      const ClaimOutcome b = Must(std::move(*races[i].second));
      EXPECT_NE(a.claimed, b.claimed);
      const std::string winner = a.claimed ? "relay-a" : "relay-b";
      EXPECT_EQ(a.owner, winner);
      EXPECT_EQ(b.owner, winner);
      EXPECT_EQ(Must(co_await Owner(*first, "tunnel:" + std::to_string(i))), winner);
    }
    first->Close();
    second->Close();
  });
}

TEST_F(RedisLeaseTest, OnlyTheOwnerRenewsAndReleases) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto a = co_await Connected();
    auto b = co_await Connected();
    const std::string key = "tunnel:app";
    EXPECT_TRUE(Must(co_await Claim(*a, key, "relay-a", kLong)).claimed);
    const ClaimOutcome taken = Must(co_await Claim(*b, key, "relay-b", kLong));
    EXPECT_FALSE(taken.claimed);
    EXPECT_EQ(taken.owner, "relay-a");

    EXPECT_EQ(Must(co_await Renew(*b, key, "relay-b", kLong)), RenewOutcome::kLost);
    EXPECT_EQ(Must(co_await Release(*b, key, "relay-b")), false);
    EXPECT_EQ(Must(co_await Owner(*b, key)), std::optional<std::string>("relay-a"));

    // The owner's renewal restarts the time-to-live; claiming again what one holds does too.
    std::vector<std::string> shorten{"PEXPIRE", key, "5000"};
    EXPECT_EQ(Must(co_await a->Command(std::move(shorten))).integer, 1);
    EXPECT_EQ(Must(co_await Renew(*a, key, "relay-a", kLong)), RenewOutcome::kHeld);
    std::vector<std::string> pttl{"PTTL", key};
    EXPECT_GT(Must(co_await a->Command(std::move(pttl))).integer, 20000);
    std::vector<std::string> shortenAgain{"PEXPIRE", key, "5000"};
    EXPECT_EQ(Must(co_await a->Command(std::move(shortenAgain))).integer, 1);
    const ClaimOutcome again = Must(co_await Claim(*a, key, "relay-a", kLong));
    EXPECT_TRUE(again.claimed);
    EXPECT_EQ(again.owner, "relay-a");
    std::vector<std::string> pttlAgain{"PTTL", key};
    EXPECT_GT(Must(co_await a->Command(std::move(pttlAgain))).integer, 20000);

    EXPECT_EQ(Must(co_await Release(*a, key, "relay-a")), true);
    EXPECT_EQ(Must(co_await Owner(*a, key)), std::nullopt);
    EXPECT_EQ(Must(co_await Release(*a, key, "relay-a")), false);
    EXPECT_TRUE(Must(co_await Claim(*b, key, "relay-b", kLong)).claimed);
    a->Close();
    b->Close();
  });
}

TEST_F(RedisLeaseTest, ALeaseNotRenewedRunsOutAndAnotherOwnerClaimsTheName) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto a = co_await Connected();
    auto b = co_await Connected();
    const std::string key = "tunnel:expiring";
    const auto claimedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(Must(co_await Claim(*a, key, "relay-a", milliseconds(300))).claimed);
    EXPECT_FALSE(Must(co_await Claim(*b, key, "relay-b", kLong)).claimed);
    // b tries until the name is free, as an owner waiting for a dead one would.
    asio::steady_timer pause(io_);
    bool claimed = false;
    while (!claimed && std::chrono::steady_clock::now() - claimedAt < milliseconds(10000)) {
      claimed = Must(co_await Claim(*b, key, "relay-b", kLong)).claimed;
      pause.expires_after(milliseconds(10));
      if (!claimed) co_await pause.async_wait(support::kAwait);
    }
    EXPECT_TRUE(claimed);
    EXPECT_GE(std::chrono::steady_clock::now() - claimedAt, milliseconds(250));
    // The old owner, back too late, finds it lost and cannot take it back by renewing.
    EXPECT_EQ(Must(co_await Renew(*a, key, "relay-a", kLong)), RenewOutcome::kLost);
    EXPECT_EQ(Must(co_await Owner(*a, key)), std::optional<std::string>("relay-b"));
    a->Close();
    b->Close();
  });
}

TEST_F(RedisLeaseTest, RenewReassertsAClaimARestartedServerForgot) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto client = co_await Connected();
    int connects = 0;
    client->OnConnected([&] { ++connects; });
    const std::string key = "tunnel:kept";
    EXPECT_TRUE(Must(co_await Claim(*client, key, "relay-a", kLong)).claimed);

    server_.Stop();
    const auto down = co_await Renew(*client, key, "relay-a", kLong);
    EXPECT_FALSE(down);

    const bool restarted = server_.Restart();
    EXPECT_TRUE(restarted) << server_.Failure();
    REDISTEST_CO_ASSERT(restarted);
    EXPECT_TRUE(co_await Eventually([&] { return connects == 1; }, milliseconds(10000)));
    EXPECT_EQ(Must(co_await Owner(*client, key)), std::nullopt);
    EXPECT_EQ(Must(co_await Renew(*client, key, "relay-a", kLong)), RenewOutcome::kReasserted);
    EXPECT_EQ(Must(co_await Owner(*client, key)), std::optional<std::string>("relay-a"));
    std::vector<std::string> pttl{"PTTL", key};
    EXPECT_GT(Must(co_await client->Command(std::move(pttl))).integer, 20000);
    EXPECT_EQ(Must(co_await Renew(*client, key, "relay-a", kLong)), RenewOutcome::kHeld);
    client->Close();
  });
}

TEST_F(RedisLeaseTest, BadArgumentsAndRedisErrorsAreErrors) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto client = co_await Connected();
    const auto zeroTtl = co_await Claim(*client, "k", "v", milliseconds(0));
    REDISTEST_CO_ASSERT(!zeroTtl);
    EXPECT_EQ(zeroTtl.error().message(), "lease claim: the time-to-live must be at least 1 ms");
    const auto negativeTtl = co_await Renew(*client, "k", "v", milliseconds(-5));
    REDISTEST_CO_ASSERT(!negativeTtl);
    EXPECT_EQ(negativeTtl.error().message(), "lease renew: the time-to-live must be at least 1 ms");

    std::vector<std::string> list{"RPUSH", "a-list", "x"};
    EXPECT_EQ(Must(co_await client->Command(std::move(list))).integer, 1);
    const auto claim = co_await Claim(*client, "a-list", "v", kLong);
    const auto renew = co_await Renew(*client, "a-list", "v", kLong);
    const auto release = co_await Release(*client, "a-list", "v");
    const auto owner = co_await Owner(*client, "a-list");
    for (const support::Error* error : {&claim.error(), &renew.error(), &release.error(), &owner.error()}) {
      EXPECT_NE(error->message().find("WRONGTYPE"), std::string::npos) << error->message();
    }
    client->Close();
  });
}

}  // namespace
}  // namespace redis
