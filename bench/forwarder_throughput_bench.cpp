// Forwarding cost: 1 KiB GETs through Forward with 64 in flight against a local upstream,
// next to the same load sent straight to that upstream on the same multi driver; and the
// footprint of 1,000 slow exchanges in flight (threads and resident memory).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/support/cpu.h"
#include "bench/support/direct_load.h"
#include "bench/support/upstream.h"
#include "bench/support/curl_multi.h"
#include "client/forwarder/proxy.h"
#include "client/forwarder/proxy_options.h"
#include "routing/route.h"

namespace {

namespace asio = boost::asio;

// Coroutine parameters live in the frame; a lambda's captures would end with the co_spawn call.
asio::awaitable<void> ForwardInto(std::shared_ptr<client::forwarder::Proxy> proxy, client::forwarder::ForwardRequest request,
                                  std::function<void(client::forwarder::ForwardResult)> sink) {
  // The parentheses hold the whole forwarding, so the sink runs once the result is there, on the
  // executor the coroutine was spawned on. That is the loop the benchmark itself drives, which is
  // why the sinks below change plain ints without locks.
  sink(co_await proxy->Forward(std::move(request)));
}

constexpr int kInFlight = 64;
constexpr int kPerIteration = 2000;

void BmForwardGet1KiB(benchmark::State& state) {
  bench::PinThreadToCpu(0);
  bench::Upstream upstream;
  asio::io_context io(1);
  client::forwarder::ProxyOptions options;
  // Events end here: the forwarder's own work is timed, without anything a real consumer would do
  // with them.
  options.publish = [](common::InspectorEvent) {};
  auto proxy = client::forwarder::NewProxy(
      io, routing::NewTable({routing::Rule{"/", upstream.Port(), "http"}}), false, options);
  auto headers = common::MakeHeaders({{"Accept", {{"*/*"}}}, {"User-Agent", {{"bench"}}}});
  for (auto _ : state) {
    int started = 0, finished = 0;
    // A closed loop: the 64 calls below start the first exchanges and each completion posts one
    // more call, so new load comes only as answers arrive. It is a named std::function because the
    // completion handler has to refer to it again.
    std::function<void()> launch = [&] {
      // After the 2000th start a call does nothing, and the number in flight runs down to zero at
      // the end of the iteration.
      if (started == kPerIteration) return;
      ++started;
      asio::co_spawn(io,
                     ForwardInto(proxy, {"GET", "/item", headers, nullptr, "127.0.0.1", ""},
                                 [&](client::forwarder::ForwardResult r) {
                                   if (r.status != 200 || r.body->size() != 1024) state.SkipWithError("bad answer");
                                   ++finished;
                                   // Posted, not called, so the next exchange starts from the
                                   // event loop and not nested inside the sink of the one that
                                   // just ended.
                                   asio::post(io, launch);
                                 }),
                     asio::detached);
    };
    for (int i = 0; i < kInFlight; ++i) launch();
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running a handler, leaving the loop below spinning. The restart clears that state
    // for each iteration.
    io.restart();
    while (finished < kPerIteration) io.run_one();
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

// The same requests on the same driver, without the forwarder around them.
void BmDirectGet1KiB(benchmark::State& state) { bench::RunDirectGets(state, kPerIteration, kInFlight, 1024); }

// 1,000 exchanges waiting on a slow upstream at the same moment.
void BmSlowExchangesInFlight(benchmark::State& state) {
  constexpr int kSlow = 1000;
  // The delay has to stay above the 1000 ms sampling point below: at 1000 ms no answer is due
  // before 1500 ms, so the sample sees all 1,000 exchanges waiting.
  bench::Upstream upstream({.delay = std::chrono::milliseconds(1500)});
  asio::io_context io(1);
  client::forwarder::ProxyOptions options;
  options.publish = [](common::InspectorEvent) {};
  auto proxy = client::forwarder::NewProxy(
      io, routing::NewTable({routing::Rule{"/", upstream.Port(), "http"}}), false, options);
  // Both baselines are read after the upstream and the proxy exist, so their fixed cost is on both
  // sides and the difference comes from the exchanges.
  const long threadsBefore = bench::ProcStatusField(getpid(), "Threads:");
  const long rssBefore = bench::ProcStatusField(getpid(), "VmRSS:");
  long threadsPeak = 0, rssPeak = 0;
  for (auto _ : state) {
    int finished = 0, ok = 0;
    for (int i = 0; i < kSlow; ++i) {
      asio::co_spawn(io,
                     ForwardInto(proxy, {"GET", "/slow", nullptr, nullptr, "127.0.0.1", ""},
                                 [&](client::forwarder::ForwardResult r) {
                                   ok += r.status == 200;
                                   ++finished;
                                 }),
                     asio::detached);
    }
    io.restart();
    const auto sampleAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < sampleAt) io.run_one_for(std::chrono::milliseconds(10));
    // Sampled while the exchanges still wait, before the loop below drains them. The larger value
    // of the iterations is kept.
    threadsPeak = std::max(threadsPeak, bench::ProcStatusField(getpid(), "Threads:"));
    rssPeak = std::max(rssPeak, bench::ProcStatusField(getpid(), "VmRSS:"));
    while (finished < kSlow) io.run_one();
    if (ok != kSlow) state.SkipWithError("not every slow exchange was answered");
  }
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["threads_in_flight"] = static_cast<double>(threadsPeak);
  state.counters["rss_before_kib"] = static_cast<double>(rssBefore);
  state.counters["rss_in_flight_kib"] = static_cast<double>(rssPeak);
}

}  // namespace

BENCHMARK(BmDirectGet1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Real time, because CPU time would leave out the waiting for the upstream. The settings match
// those of the direct run, so the two figures can be compared.
BENCHMARK(BmForwardGet1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BmSlowExchangesInFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
