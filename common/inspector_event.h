#pragma once
// The record of one forwarded exchange in which the upstream answered, as the forwarder reports
// it to whoever observes exchanges (the inspector).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value_types.h"
#include "support/error.h"

namespace common {

struct InspectorEvent {
  std::string requestId;     // identity of the upstream request: "0x" and hexadecimal digits
  std::string method;
  std::string path;
  common::Headers headers;   // as passed to Forward; null when none
  common::Body reqBody;      // as passed to Forward; null when none
  std::int64_t statusCode = 0;
  common::Headers resHeaders;
  common::Body resBody;
  std::int64_t durationMs = 0;
  std::string remoteIp;
  common::Time timestamp;    // local time, read after the response body was read
};

// Reads back the JSON form the inspector writes of an event (for exports). Members it does not
// know are skipped; a member of the wrong type is an error naming it.
support::Error DecodeInspectorEvent(std::string_view json, InspectorEvent& out);

}  // namespace common
