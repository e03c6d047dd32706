// Decoding one payload record from any bytes must not crash; a record that decoded cleanly must
// encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/messages.h"

#ifndef FUZZ_RECORD
#error "FUZZ_RECORD names the payload record under test"
#endif

namespace {

using Record = common::FUZZ_RECORD;

// Compares the bytes, not the pointers. Two null bodies are equal, but null against an empty body
// is not, so a round trip that turns one into the other is caught.
bool SameBody(const common::Body& a, const common::Body& b) {
  return (!a && !b) || (a && b && *a == *b);
}
bool SameHeaders(const common::Headers& a, const common::Headers& b) {
  return (!a && !b) || (a && b && *a == *b);
}

// The overload is picked by the type of Record, so one build calls just one of them; the attribute
// silences the unused warning for the rest.
[[maybe_unused]] bool Same(const common::RegisterPayload& a, const common::RegisterPayload& b) {
  return a.token == b.token && a.subdomain == b.subdomain;
}
[[maybe_unused]] bool Same(const common::RegisteredPayload& a, const common::RegisteredPayload& b) {
  return a.subdomain == b.subdomain && a.publicUrl == b.publicUrl && a.tunnelId == b.tunnelId;
}
[[maybe_unused]] bool Same(const common::RequestPayload& a, const common::RequestPayload& b) {
  return a.requestId == b.requestId && a.method == b.method && a.path == b.path &&
         SameHeaders(a.headers, b.headers) && SameBody(a.body, b.body) && a.remoteIp == b.remoteIp &&
         a.timestamp == b.timestamp;
}
[[maybe_unused]] bool Same(const common::ResponsePayload& a, const common::ResponsePayload& b) {
  return a.requestId == b.requestId && a.statusCode == b.statusCode &&
         SameHeaders(a.headers, b.headers) && SameBody(a.body, b.body) && a.durationMs == b.durationMs;
}
[[maybe_unused]] bool Same(const common::ErrorPayload& a, const common::ErrorPayload& b) { return a.message == b.message; }
// With no fields compared, a ping's round trip is tested by the encode and decode steps alone.
[[maybe_unused]] bool Same(const common::PingPayload&, const common::PingPayload&) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Record record;
  // A true result is an error: rejected input ends the run as a pass, since the round trip is
  // required just of records that decoded cleanly.
  if (common::DecodePayload(text, record)) return 0;

  // Every decoded time is writable, so encoding a cleanly decoded record cannot fail.
  const auto encoded = common::Encode("t", record);
  if (!encoded.Ok()) __builtin_trap();
  const common::Decoded envelope = common::Decode(*encoded);
  if (envelope.error || envelope.message.type != "t") __builtin_trap();
  // Decoded into a fresh record, so a field lost on the way shows up as a difference instead of
  // keeping its first value.
  Record back;
  if (common::DecodePayload(envelope.message.payload, back)) __builtin_trap();
  if (!Same(record, back)) __builtin_trap();
  return 0;
}
