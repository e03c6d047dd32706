// Encoding one inspector event whose request and response bodies are both 50 MiB: the bytes/s
// figure counts body bytes (100 MiB per event).

#include <malloc.h>

#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "client/inspector/event_json.h"

namespace {

common::Body RandomBody(std::size_t size, unsigned seed) {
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
void BmEncodeEventTwo50MiBBodies(benchmark::State& state) {
  if (state.range(0) == 1) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  constexpr std::size_t kBodySize = std::size_t{50} << 20;
  common::InspectorEvent event;
  event.requestId = "0xc0001a2b40";
  event.method = "POST";
  event.path = "/api/upload?name=big&kind=raw";
  event.headers = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"application/octet-stream"}},
                                       {"User-Agent", std::vector<std::string>{"bench/1.0"}}});
  event.reqBody = RandomBody(kBodySize, 1);
  event.statusCode = 200;
  event.resHeaders = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"application/octet-stream"}}});
  event.resBody = RandomBody(kBodySize, 2);
  event.durationMs = 42;
  event.remoteIp = "127.0.0.1";
  event.timestamp = common::Time::NowLocal();
  for (auto _ : state) {
    auto encoded = client::inspector::EncodeEvent(event);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kBodySize);
}
BENCHMARK(BmEncodeEventTwo50MiBBodies)->Arg(0)->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
