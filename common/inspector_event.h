#pragma once
// The record of one forwarded exchange in which the upstream answered, as the forwarder reports
// it to whoever observes exchanges (the inspector).

#include <cstdint>
#include <string>

#include "common/value_types.h"

namespace common {

struct InspectorEvent {
  std::string RequestID;     // identity of the upstream request: "0x" and hexadecimal digits
  std::string Method;
  std::string Path;
  common::Headers Headers;   // as passed to Forward; null when none
  common::Body ReqBody;      // as passed to Forward; null when none
  std::int64_t StatusCode = 0;
  common::Headers ResHeaders;
  common::Body ResBody;
  std::int64_t DurationMs = 0;
  std::string RemoteIP;
  common::Time Timestamp;    // local time, read after the response body was read
};

}  // namespace common
