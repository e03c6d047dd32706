// How long a relay waits on Redis for the lease operations of cluster mode (redis/lease.h): the
// claim made when a tunnel registers a name, the renewal made for every held name while it
// lives, and the release made when the tunnel goes.
//
//   claim_latency REDIS_URL [COUNT]
//
// Connects (one connection, as a relay has), warms up (the first EVAL of each script makes Redis
// compile and cache it), then, on COUNT distinct names "bench:name:<i>" held by "127.0.0.1:9000"
// for 6 s:
//   claim       one at a time, each sent when the previous reply came;
//   renew       the same names, one at a time (each still held: the script's PEXPIRE path);
//   release     the same names, one at a time (each deleted);
//   claim x64   COUNT other names claimed by 64 coroutines spawned together, each claiming its
//               next name as soon as its previous reply came: 64 commands in flight on the one
//               connection, so Redis reads and answers them in batches (pipelining). Latency is
//               from a claim's sending to its reply, queueing included. Released afterwards,
//               untimed.
// Prints a Markdown table: p50, p99 and max in microseconds and operations per second (the
// phase's operations over its wall time). Every reply is checked (claimed, held, deleted): a
// name already held by another value, say by an earlier run against the same server within 6 s,
// is a failure, not a figure. Exit status 1 on any failure. COUNT must be small enough that the
// claim phase takes well under the 6 s time-to-live, or the renewals find names expired.

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "redis/client.h"
#include "redis/endpoint.h"
#include "redis/lease.h"
#include "support/completion_tokens.h"
#include "support/error.h"
#include "support/process.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kTtl{6000};
constexpr int kInFlight = 64;
constexpr int kWarmup = 1000;
const std::string kValue = "127.0.0.1:9000";

std::string Name(std::size_t i) { return "bench:name:" + std::to_string(i); }

struct Phase {
  std::string label;
  std::vector<double> micros;  // each operation's latency
  double seconds = 0;          // the phase's wall time
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank: the smallest value with at least p of the samples at or below it.
  auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

void PrintTable(const std::string& where, std::size_t count, std::vector<Phase>& phases) {
  std::printf("Lease operations against Redis at %s: %zu names each, ttl %lld ms, one connection\n\n", where.c_str(),
              count, static_cast<long long>(kTtl.count()));
  std::printf("| operation | ops | p50 µs | p99 µs | max µs | ops/s |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (auto& phase : phases) {
    std::sort(phase.micros.begin(), phase.micros.end());
    const double rate = phase.seconds > 0 ? static_cast<double>(phase.micros.size()) / phase.seconds : 0;
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.0f |\n", phase.label.c_str(), phase.micros.size(),
                Percentile(phase.micros, 0.50), Percentile(phase.micros, 0.99),
                phase.micros.empty() ? 0.0 : phase.micros.back(), rate);
  }
}

// The first failure seen; the run stops at it.
struct Failure {
  std::string text;
  void Set(std::string what) {
    if (text.empty()) text = std::move(what);
  }
  bool Failed() const { return !text.empty(); }
};

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One claim of name `i`, timed into `out`; false (and the failure noted) unless it was claimed.
asio::awaitable<bool> TimedClaim(redis::Client& client, std::size_t i, std::vector<double>* out, Failure& failure) {
  std::string key = Name(i);
  std::string value = kValue;
  const auto start = Clock::now();
  const auto outcome = co_await redis::Claim(client, std::move(key), std::move(value), kTtl);
  if (out != nullptr) out->push_back(MicrosSince(start));
  if (!outcome) {
    failure.Set(outcome.error().message());
    co_return false;
  }
  if (!outcome->claimed) {
    failure.Set(Name(i) + " is held by " + outcome->owner + " (left from an earlier run? wait 6 s or use another server)");
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> TimedRenew(redis::Client& client, std::size_t i, std::vector<double>& out, Failure& failure) {
  std::string key = Name(i);
  std::string value = kValue;
  const auto start = Clock::now();
  const auto outcome = co_await redis::Renew(client, std::move(key), std::move(value), kTtl);
  out.push_back(MicrosSince(start));
  if (!outcome) {
    failure.Set(outcome.error().message());
    co_return false;
  }
  if (*outcome != redis::RenewOutcome::kHeld) {
    failure.Set(Name(i) + ": renewal found the name " +
                (*outcome == redis::RenewOutcome::kLost ? "held by another value" : "gone (expired?)"));
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> TimedRelease(redis::Client& client, std::size_t i, std::vector<double>* out, Failure& failure) {
  std::string key = Name(i);
  std::string value = kValue;
  const auto start = Clock::now();
  const auto outcome = co_await redis::Release(client, std::move(key), std::move(value));
  if (out != nullptr) out->push_back(MicrosSince(start));
  if (!outcome) {
    failure.Set(outcome.error().message());
    co_return false;
  }
  if (!*outcome) {
    failure.Set(Name(i) + ": release found the name gone or held by another value");
    co_return false;
  }
  co_return true;
}

enum class Op { kClaim, kRelease };

// `workers` coroutines spawned together, taking the names [first, first + count) in turn, each
// sending its next command as soon as its previous reply came. Returns once all have ended.
asio::awaitable<void> Concurrently(redis::Client& client, Op op, std::size_t first, std::size_t count, int workers,
                                   std::vector<double>* out, Failure& failure) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t next = first;
  const std::size_t end = first + count;
  int running = workers;
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  for (int w = 0; w < workers; ++w) {
    auto worker = [&]() -> asio::awaitable<void> {
      while (next < end && !failure.Failed()) {
        const std::size_t i = next++;
        bool ok = false;
        if (op == Op::kClaim) {
          ok = co_await TimedClaim(client, i, out, failure);
        } else {
          ok = co_await TimedRelease(client, i, nullptr, failure);
        }
        if (!ok) break;
      }
      if (--running == 0) done.cancel();
    };
    asio::co_spawn(executor, std::move(worker), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  if (running > 0) co_await done.async_wait(support::kAwait);
}

asio::awaitable<int> Run(asio::io_context& io, const redis::Endpoint& endpoint, std::size_t count) {
  auto client = std::make_shared<redis::Client>(io.get_executor(), endpoint);
  client->Start();
  const auto connectFailure = co_await client->WaitConnected(milliseconds(10000));
  if (connectFailure) {
    std::fprintf(stderr, "claim_latency: %s\n", connectFailure.message().c_str());
    co_return 1;
  }

  Failure failure;
  // Warm-up, untimed, on names past every timed one: the scripts compiled and cached, buffers
  // grown, the connection's path warm.
  const std::size_t warmFirst = 2 * count;
  for (std::size_t i = 0; i < kWarmup && !failure.Failed(); ++i) {
    if (!co_await TimedClaim(*client, warmFirst + i, nullptr, failure)) break;
    std::vector<double> unused;
    if (!co_await TimedRenew(*client, warmFirst + i, unused, failure)) break;
    if (!co_await TimedRelease(*client, warmFirst + i, nullptr, failure)) break;
  }

  std::vector<Phase> phases(4);
  phases[0].label = "claim (one at a time)";
  phases[1].label = "renew (one at a time)";
  phases[2].label = "release (one at a time)";
  phases[3].label = "claim, " + std::to_string(kInFlight) + " in flight";
  for (auto& phase : phases) phase.micros.reserve(count);

  auto start = Clock::now();
  for (std::size_t i = 0; i < count && !failure.Failed(); ++i) {
    if (!co_await TimedClaim(*client, i, &phases[0].micros, failure)) break;
  }
  phases[0].seconds = MicrosSince(start) / 1e6;

  start = Clock::now();
  for (std::size_t i = 0; i < count && !failure.Failed(); ++i) {
    if (!co_await TimedRenew(*client, i, phases[1].micros, failure)) break;
  }
  phases[1].seconds = MicrosSince(start) / 1e6;

  start = Clock::now();
  for (std::size_t i = 0; i < count && !failure.Failed(); ++i) {
    if (!co_await TimedRelease(*client, i, &phases[2].micros, failure)) break;
  }
  phases[2].seconds = MicrosSince(start) / 1e6;

  if (!failure.Failed()) {
    start = Clock::now();
    co_await Concurrently(*client, Op::kClaim, count, count, kInFlight, &phases[3].micros, failure);
    phases[3].seconds = MicrosSince(start) / 1e6;
  }
  // The concurrent phase's names go again, so that a second run against the server works at once.
  if (!failure.Failed()) co_await Concurrently(*client, Op::kRelease, count, count, kInFlight, nullptr, failure);

  client->Close();
  if (failure.Failed()) {
    std::fprintf(stderr, "claim_latency: %s\n", failure.text.c_str());
    co_return 1;
  }
  PrintTable(endpoint.Describe(), count, phases);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: claim_latency REDIS_URL [COUNT]   (COUNT: names per operation, 20000)\n");
    return 2;
  }
  const auto endpoint = redis::ParseUrl(argv[1]);
  if (!endpoint) {
    std::fprintf(stderr, "claim_latency: %s\n", endpoint.error().message().c_str());
    return 2;
  }
  std::size_t count = 20000;
  if (argc == 3) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || n == 0 || n > 10'000'000) {
      std::fprintf(stderr, "claim_latency: COUNT must be a whole number from 1 to 10000000\n");
      return 2;
    }
    count = static_cast<std::size_t>(n);
  }
  support::IgnoreSigpipe();

  asio::io_context io;
  int status = 1;
  bool finished = false;
  asio::co_spawn(io, Run(io, *endpoint, count), [&](std::exception_ptr e, int result) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& thrown) {
        std::fprintf(stderr, "claim_latency: %s\n", thrown.what());
      }
      result = 1;
    }
    status = result;
    io.stop();  // the closed client's timers need not run out
  });
  io.run();
  if (!finished) std::fprintf(stderr, "claim_latency: the loop ended before the run did\n");
  return finished ? status : 1;
}
