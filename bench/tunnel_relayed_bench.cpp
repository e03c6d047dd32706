// Tunnel mode under load, as a user runs it: the built pontivex program (a child process pinned
// to CPU 0) registers with a load-generating relay in this process and forwards what it relays
// to a local upstream. Both the relay and the upstream run on CPU 1.
//
// - 1 KiB GETs with 64 "request" messages in flight on the one WebSocket: relayed requests per
//   second and the client's CPU time per request, next to the same upstream hit directly with
//   64 in flight (BM_DirectGet1KiB) in the same run.
// - One 50 MiB request body, and one 50 MiB response body, through the client: the time of the
//   round trip and the client's peak resident memory (VmHWM) over the body size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/support/cpu.h"
#include "bench/support/direct_load.h"
#include "bench/support/program.h"
#include "bench/support/upstream.h"
#include "common/messages.h"
#include "support/completion_tokens.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

using support::kAwait;
constexpr int kInFlight = 64;
constexpr int kPerIteration = 2000;
constexpr std::size_t kSmallBody = 1024;
constexpr std::size_t kBigBody = std::size_t{50} << 20;

// What the relay checks in each answer.
struct Expect {
  int status = 200;
  std::size_t bodyBytes = 0;
};

struct BatchResult {
  int answered = 0;
  int bad = 0;
  std::string error;
};

// The relay side: accepts one WebSocket connection, acknowledges its "register", then on demand
// runs a batch of "request" messages with a fixed number in flight, checking every "response".
// Its loop is the only user of the connection: one coroutine reads and writes in turn.
class LoadRelay {
 public:
  LoadRelay() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen();
    asio::co_spawn(io_, AcceptClient(), asio::detached);
    thread_ = std::thread([this] {
      bench::PinThreadToCpu(1);
      io_.run();
    });
  }
  ~LoadRelay() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // True once a client has connected and been acknowledged.
  bool WaitForClient(std::chrono::seconds limit) {
    return registered_.get_future().wait_for(limit) == std::future_status::ready;
  }

  // Sends `total` requests (the i-th made by makeRequest(i)) keeping `inFlight` unanswered.
  BatchResult Run(int total, int inFlight, std::function<std::string(int)> makeRequest, Expect expect,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto done = std::make_shared<std::promise<BatchResult>>();
    auto future = done->get_future();
    asio::co_spawn(io_, Batch(total, inFlight, std::move(makeRequest), expect, done), asio::detached);
    if (future.wait_for(limit) != std::future_status::ready) return {0, 0, "batch timed out"};
    return future.get();
  }

 private:
  asio::awaitable<void> AcceptClient() {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    ws_.emplace(std::move(socket));
    ws_->read_message_max(std::uint64_t{1} << 30);
    auto [aec] = co_await ws_->async_accept(kAwait);
    if (aec) co_return;
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws_->async_read(buffer, kAwait);
    if (rec) co_return;
    const std::string ack = *common::Encode("registered", common::RegisteredPayload{"bench", "http://bench.localhost", "t1", ""});
    ws_->text(true);
    auto [wec, wn] = co_await ws_->async_write(asio::buffer(ack), kAwait);
    if (wec) co_return;
    registered_.set_value();
  }

  asio::awaitable<void> Batch(int total, int inFlight, std::function<std::string(int)> makeRequest, Expect expect,
                              std::shared_ptr<std::promise<BatchResult>> done) {
    BatchResult result;
    int started = 0;
    auto send = [&]() -> asio::awaitable<bool> {
      const std::string text = makeRequest(started++);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(text), kAwait);
      if (ec) result.error = "write: " + ec.message();
      co_return !ec;
    };
    bool ok = ws_.has_value();
    if (!ok) result.error = "no client";
    while (ok && started < std::min(inFlight, total)) ok = co_await send();
    beast::flat_buffer buffer;
    while (ok && result.answered < total) {
      auto [ec, n] = co_await ws_->async_read(buffer, kAwait);
      if (ec) {
        result.error = "read: " + ec.message();
        break;
      }
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      common::Decoded decoded = common::Decode(text);
      buffer.consume(buffer.size());
      if (decoded.message.type != common::kTypeResponse) continue;  // the client's keep-alive
      common::ResponsePayload response;
      const bool good = !common::DecodePayload(decoded.message.payload, response) &&
                        response.statusCode == expect.status &&
                        (response.body ? response.body->size() : 0) == expect.bodyBytes;
      result.bad += !good;
      ++result.answered;
      if (started < total) ok = co_await send();
    }
    done->set_value(std::move(result));
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::promise<void> registered_;
  std::thread thread_;
};

std::string RequestText(int i, const std::string& method, const std::string& path, const std::string& body) {
  common::RequestPayload request{"r" + std::to_string(i),
                                 method,
                                 path,
                                 common::MakeHeaders({{"Accept", {{"*/*"}}}, {"User-Agent", {{"bench"}}}}),
                                 body.empty() ? nullptr : common::MakeBody(body),
                                 "203.0.113.7",
                                 std::nullopt};
  return *common::Encode(common::kTypeRequest, request);
}

// The relay, the upstream and a registered pontivex client.
struct Tunnel {
  explicit Tunnel(bench::UpstreamOptions upstreamOptions = {})
      : upstream(upstreamOptions),
        program({"-server", "ws://127.0.0.1:" + std::to_string(relay.Port()), "-token", "bench", "-route",
                 "/:" + std::to_string(upstream.Port())},
                /*cpu=*/0) {}
  bool Ready() { return relay.WaitForClient(std::chrono::seconds(10)) && program.Alive(); }

  LoadRelay relay;
  bench::Upstream upstream;
  bench::Program program;
};

void BmDirectGet1KiB(benchmark::State& state) { bench::RunDirectGets(state, kPerIteration, kInFlight, kSmallBody); }

void BmRelayedGet1KiB(benchmark::State& state) {
  Tunnel tunnel;
  if (!tunnel.Ready()) {
    state.SkipWithError("the client did not register");
    return;
  }
  auto get = [](int i) { return RequestText(i, "GET", "/item", ""); };
  tunnel.relay.Run(kInFlight * 4, kInFlight, get, {200, kSmallBody});  // connections warmed up
  const double cpuBefore = bench::ProcessCpuSeconds(tunnel.program.Pid());
  for (auto _ : state) {
    BatchResult r = tunnel.relay.Run(kPerIteration, kInFlight, get, {200, kSmallBody});
    if (!r.error.empty() || r.bad != 0) state.SkipWithError(("relayed batch failed: " + r.error).c_str());
  }
  const double requests = static_cast<double>(state.iterations() * kPerIteration);
  state.counters["client_cpu_us_per_req"] = (bench::ProcessCpuSeconds(tunnel.program.Pid()) - cpuBefore) / requests * 1e6;
  state.counters["client_rss_mib"] = bench::ProcStatusField(tunnel.program.Pid(), "VmRSS:") / 1024.0;
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

// One big exchange per iteration, the client process fresh. Its peak memory is read after the
// first exchange: each exchange also leaves its inspector event (the Base64 of the body) in the
// retained history, so later readings add one history entry per exchange on top.
void RunBigExchange(benchmark::State& state, const std::string& method, const std::string& path,
                    const std::string& requestBody, std::size_t responseBytes) {
  Tunnel tunnel({.bigResponseBytes = kBigBody});
  if (!tunnel.Ready()) {
    state.SkipWithError("the client did not register");
    return;
  }
  const pid_t client = tunnel.program.Pid();
  const double startMib = bench::ProcStatusField(client, "VmHWM:") / 1024.0;
  double peakMib = 0;
  const std::string text = RequestText(0, method, path, requestBody);
  for (auto _ : state) {
    BatchResult r = tunnel.relay.Run(1, 1, [&](int) { return text; }, {200, responseBytes});
    if (!r.error.empty() || r.bad != 0) state.SkipWithError(("big exchange failed: " + r.error).c_str());
    if (peakMib == 0) peakMib = bench::ProcStatusField(client, "VmHWM:") / 1024.0;
  }
  state.counters["client_rss_start_mib"] = startMib;
  state.counters["client_peak_rss_mib"] = peakMib;
  state.counters["peak_over_body"] = peakMib / static_cast<double>(kBigBody >> 20);
  state.counters["client_peak_rss_all_mib"] = bench::ProcStatusField(client, "VmHWM:") / 1024.0;
}

void BmRelayed50MiBRequest(benchmark::State& state) {
  RunBigExchange(state, "POST", "/upload", std::string(kBigBody, 'u'), kSmallBody);
}

void BmRelayed50MiBResponse(benchmark::State& state) { RunBigExchange(state, "GET", "/big", "", kBigBody); }

}  // namespace

BENCHMARK(BmDirectGet1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BmRelayedGet1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BmRelayed50MiBRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BmRelayed50MiBResponse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
