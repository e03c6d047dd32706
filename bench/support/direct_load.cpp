/*
 * Drives batches of GETs through one CurlMulti on the caller's thread and checks each answer's
 * result, status and body length. RunDirectGets sets up the upstream, loop and multi once, so
 * connections can be reused from one batch to the next, and GetDirect runs the loop itself until
 * the batch is counted as finished.
 */
#include "bench/support/direct_load.h"

#include <functional>
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "bench/support/cpu.h"
#include "bench/support/upstream.h"
#include "bench/support/curl_multi.h"

namespace bench {

namespace {

struct Transfer {
  CURL* easy = curl_easy_init();
  curl_slist* lines = curl_slist_append(curl_slist_append(nullptr, "Accept: */*"), "User-Agent: bench");
  std::string body;
  ~Transfer() {
    // The handle goes first because curl keeps only a pointer to the header list, which must
    // outlive its use.
    curl_easy_cleanup(easy);
    curl_slist_free_all(lines);
  }
};

std::size_t Append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  // Returning any other count would make curl fail the transfer with a write error.
  return size * count;
}

}  // namespace

int GetDirect(boost::asio::io_context& io, bench::CurlMulti& multi, const std::string& url, int total,
              int inFlight, std::size_t expectBytes) {
  int started = 0, finished = 0, bad = 0;
  std::function<void()> launch = [&] {
    // With total 5 and inFlight 8, the last three of the initial calls stop here.
    if (started == total) return;
    ++started;
    auto t = std::make_shared<Transfer>();
    curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->lines);
    curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
    // As the forwarder sets them, so that both sides skip the same work (proxy look-up).
    curl_easy_setopt(t->easy, CURLOPT_PROXY, "");
    curl_easy_setopt(t->easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &Append);
    const bool added = multi.Start(t->easy, t, [&, t](CURLcode code) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      // One answer adds at most one to bad, however many of the three checks it fails.
      if (code != CURLE_OK || status != 200 || t->body.size() != expectBytes) ++bad;
      ++finished;
      boost::asio::post(io, launch);
    });
    if (!added) {
      ++bad;
      ++finished;
    }
  };
  for (int i = 0; i < inFlight; ++i) launch();
  // A loop that ran out of work stays stopped, and run_one would then return at once without
  // running a handler.
  io.restart();
  while (finished < total) io.run_one();
  return bad;
}

void RunDirectGets(benchmark::State& state, int perIteration, int inFlight, std::size_t bodyBytes) {
  PinThreadToCpu(0);
  UpstreamOptions options;
  options.responseBytes = bodyBytes;
  Upstream upstream(options);
  boost::asio::io_context io(1);
  // Declared after io so that it is destroyed first: its timer and socket watches belong to that
  // loop.
  bench::CurlMulti multi(io);
  const std::string url = "http://localhost:" + std::to_string(upstream.Port()) + "/item";
  const double cpuBefore = ThreadCpuSeconds();
  for (auto _ : state) {
    if (GetDirect(io, multi, url, perIteration, inFlight, bodyBytes) != 0) state.SkipWithError("bad answer");
  }
  const double requests = static_cast<double>(state.iterations() * perIteration);
  // The upstream serves on its own thread, so its CPU time is not included; 0.5 s over 10000
  // requests gives 50.
  state.counters["client_cpu_us_per_req"] = (ThreadCpuSeconds() - cpuBefore) / requests * 1e6;
  state.SetItemsProcessed(state.iterations() * perIteration);
}

}  // namespace bench
