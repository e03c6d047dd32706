// Throughput of the message codec on the largest bodies the program relays (50 MiB).
//
// Each iteration allocates its result afresh, as the program does. glibc serves blocks above
// 32 MiB with a new mapping every time, so on machines where first touching memory is slow
// (virtual machines with costly page faults) the page faults, not the codec, dominate. To see
// the codec alone, run with the allocator keeping large blocks:
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=4294967296
#include <benchmark/benchmark.h>

#include <string>

#include "common/messages.h"

namespace {

constexpr std::size_t kBodySize = 50u << 20;

std::string MakeBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

void BmEncodeResponse50MiB(benchmark::State& state) {
  common::ResponsePayload payload;
  payload.requestId = "req-1";
  payload.statusCode = 200;
  payload.headers = common::MakeHeaders({{"Content-Type", {{"application/octet-stream"}}}});
  payload.body = common::MakeBody(MakeBytes(kBodySize));
  payload.durationMs = 12;
  for (auto _ : state) {
    auto text = common::Encode(common::kTypeResponse, payload);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BmEncodeResponse50MiB)->Unit(benchmark::kMillisecond);

void BmDecodeRequest50MiB(benchmark::State& state) {
  common::RequestPayload request;
  request.requestId = "req-1";
  request.method = "POST";
  request.path = "/upload";
  request.headers = common::MakeHeaders({{"Content-Type", {{"application/octet-stream"}}}});
  request.body = common::MakeBody(MakeBytes(kBodySize));
  request.remoteIp = "203.0.113.9";
  request.timestamp = common::Time{1714984689, 123456789, 0};
  const auto text = common::Encode(common::kTypeRequest, request);
  if (!text.Ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    common::Decoded decoded = common::Decode(*text);
    common::RequestPayload out;
    support::Error err = common::DecodePayload(decoded.message.payload, out);
    if (err || !out.body || out.body->size() != kBodySize) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BmDecodeRequest50MiB)->Unit(benchmark::kMillisecond);

}  // namespace
