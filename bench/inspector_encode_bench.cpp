// Encoding one inspector event whose request and response bodies are both 50 MiB: the bytes/s
// figure counts body bytes (100 MiB per event).

#include <malloc.h>

#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "client/inspector/event_json.h"

namespace {

common::Body randomBody(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return common::MakeBody(std::move(bytes));
}

// Argument 0: every event's text in fresh memory, as in the program, so the figure includes the
// kernel's cost of faulting in ~134 MB of new pages per event. Argument 1: the allocator keeps
// freed memory (no mmap for large blocks, no trimming), so the figure is the encoder's own.
// Run 0 before 1: the allocator settings of 1 stay for the rest of the process.
void BM_EncodeEventTwo50MiBBodies(benchmark::State& state) {
  if (state.range(0) == 1) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  constexpr std::size_t bodySize = std::size_t{50} << 20;
  common::InspectorEvent event;
  event.RequestID = "0xc0001a2b40";
  event.Method = "POST";
  event.Path = "/api/upload?name=big&kind=raw";
  event.Headers = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"application/octet-stream"}},
                                       {"User-Agent", std::vector<std::string>{"bench/1.0"}}});
  event.ReqBody = randomBody(bodySize, 1);
  event.StatusCode = 200;
  event.ResHeaders = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"application/octet-stream"}}});
  event.ResBody = randomBody(bodySize, 2);
  event.DurationMs = 42;
  event.RemoteIP = "127.0.0.1";
  event.Timestamp = common::Time::NowLocal();
  for (auto _ : state) {
    auto encoded = client::inspector::encodeEvent(event);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * bodySize);
}
BENCHMARK(BM_EncodeEventTwo50MiBBodies)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
