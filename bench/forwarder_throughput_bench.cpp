// Forwarding cost: 1 KiB GETs through Forward with 64 in flight against a local upstream,
// next to the same load sent straight to that upstream on the same multi driver; and the
// footprint of 1,000 slow exchanges in flight (threads and resident memory).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>

#include "client/forwarder/curl_multi.h"
#include "client/forwarder/proxy.h"
#include "client/forwarder/proxy_options.h"
#include "routing/route.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// On this 2-core machine the upstream gets one core and the client loop the other, so the two
// measurements compare the client side alone.
void PinToCpu(int cpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A keep-alive HTTP/1.1 upstream on its own thread answering every request with 1 KiB, after
// an optional delay.
class Upstream {
 public:
  explicit Upstream(std::chrono::milliseconds delay) : delay_(delay), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] {
      PinToCpu(1);
      io_.run();
    });
  }
  ~Upstream() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (delay_.count() > 0) {
        asio::steady_timer timer(io_, delay_);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = body_;
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::chrono::milliseconds delay_;
  std::string body_ = std::string(1024, 'x');
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Coroutine parameters live in the frame; a lambda's captures would end with the co_spawn call.
asio::awaitable<void> ForwardInto(std::shared_ptr<client::forwarder::Proxy> proxy, client::forwarder::ForwardRequest request,
                                  std::function<void(client::forwarder::ForwardResult)> sink) {
  sink(co_await proxy->Forward(std::move(request)));
}

constexpr int kInFlight = 64;
constexpr int kPerIteration = 2000;

void BM_ForwardGet1KiB(benchmark::State& state) {
  PinToCpu(0);
  Upstream upstream(std::chrono::milliseconds(0));
  asio::io_context io(1);
  client::forwarder::ProxyOptions options;
  options.publish = [](client::inspector::InspectorEvent) {};
  auto proxy = client::forwarder::NewProxy(
      io, routing::NewTable({routing::Rule{"/", upstream.port(), "http"}}), false, options);
  auto headers = common::MakeHeaders({{"Accept", {{"*/*"}}}, {"User-Agent", {{"bench"}}}});
  for (auto _ : state) {
    int started = 0, finished = 0;
    std::function<void()> launch = [&] {
      if (started == kPerIteration) return;
      ++started;
      asio::co_spawn(io,
                     ForwardInto(proxy, {"GET", "/item", headers, nullptr, "127.0.0.1"},
                                 [&](client::forwarder::ForwardResult r) {
                                   if (r.status != 200 || r.body->size() != 1024) state.SkipWithError("bad answer");
                                   ++finished;
                                   asio::post(io, launch);
                                 }),
                     asio::detached);
    };
    for (int i = 0; i < kInFlight; ++i) launch();
    io.restart();
    while (finished < kPerIteration) io.run_one();
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

// The same requests on the same driver, without the forwarder around them.
void BM_DirectGet1KiB(benchmark::State& state) {
  PinToCpu(0);
  Upstream upstream(std::chrono::milliseconds(0));
  asio::io_context io(1);
  client::forwarder::CurlMulti multi(io);
  const std::string url = "http://localhost:" + std::to_string(upstream.port()) + "/item";
  struct Transfer {
    CURL* easy = curl_easy_init();
    curl_slist* lines = curl_slist_append(curl_slist_append(nullptr, "Accept: */*"), "User-Agent: bench");
    std::string body;
    ~Transfer() {
      curl_easy_cleanup(easy);
      curl_slist_free_all(lines);
    }
  };
  for (auto _ : state) {
    int started = 0, finished = 0;
    std::function<void()> launch = [&] {
      if (started == kPerIteration) return;
      ++started;
      auto t = std::make_shared<Transfer>();
      curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->lines);
      curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
      curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<Transfer*>(u)->body.append(d, s * n);
        return s * n;
      });
      multi.Start(t->easy, t, [&, t](CURLcode code) {
        if (code != CURLE_OK || t->body.size() != 1024) state.SkipWithError("bad answer");
        ++finished;
        asio::post(io, launch);
      });
    };
    for (int i = 0; i < kInFlight; ++i) launch();
    io.restart();
    while (finished < kPerIteration) io.run_one();
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}

long StatusField(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// 1,000 exchanges waiting on a slow upstream at the same moment.
void BM_SlowExchangesInFlight(benchmark::State& state) {
  constexpr int kSlow = 1000;
  Upstream upstream(std::chrono::milliseconds(1500));
  asio::io_context io(1);
  client::forwarder::ProxyOptions options;
  options.publish = [](client::inspector::InspectorEvent) {};
  auto proxy = client::forwarder::NewProxy(
      io, routing::NewTable({routing::Rule{"/", upstream.port(), "http"}}), false, options);
  const long threadsBefore = StatusField("Threads:");
  const long rssBefore = StatusField("VmRSS:");
  long threadsPeak = 0, rssPeak = 0;
  for (auto _ : state) {
    int finished = 0, ok = 0;
    for (int i = 0; i < kSlow; ++i) {
      asio::co_spawn(io,
                     ForwardInto(proxy, {"GET", "/slow", nullptr, nullptr, "127.0.0.1"},
                                 [&](client::forwarder::ForwardResult r) {
                                   ok += r.status == 200;
                                   ++finished;
                                 }),
                     asio::detached);
    }
    io.restart();
    const auto sampleAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < sampleAt) io.run_one_for(std::chrono::milliseconds(10));
    threadsPeak = std::max(threadsPeak, StatusField("Threads:"));
    rssPeak = std::max(rssPeak, StatusField("VmRSS:"));
    while (finished < kSlow) io.run_one();
    if (ok != kSlow) state.SkipWithError("not every slow exchange was answered");
  }
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["threads_in_flight"] = static_cast<double>(threadsPeak);
  state.counters["rss_before_kib"] = static_cast<double>(rssBefore);
  state.counters["rss_in_flight_kib"] = static_cast<double>(rssPeak);
}

}  // namespace

BENCHMARK(BM_DirectGet1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ForwardGet1KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SlowExchangesInFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
