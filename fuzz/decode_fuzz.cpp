// Decode must accept any bytes: no crash, no unbounded recursion, and a kept payload text that
// is a piece of the input and a whole JSON value of its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const common::Decoded decoded = common::Decode(text);
  const std::string& payload = decoded.message.payload;
  if (!decoded.error && !payload.empty()) {
    if (text.find(payload) == std::string_view::npos) __builtin_trap();
    // The payload is one valid value: decoding it never reports a syntax error, so a record
    // decoding of an object payload fills without failing on the text itself.
    common::PingPayload ping;
    const support::Error err = common::DecodePayload(payload, ping);
    if (payload.front() == '{' && err) __builtin_trap();
  }
  // Whatever type it carries, the payload decodes into each record without crashing.
  common::RequestPayload request;
  (void)common::DecodePayload(payload, request);
  common::ResponsePayload response;
  (void)common::DecodePayload(payload, response);
  return 0;
}
