#pragma once
// Sending a captured request again from the inspector page: who may ask, what the request looks
// like on the wire, and the answer the page gets.
//
// Replaying changes state upstream (a POST is a POST again), so unlike the read-only routes it
// is open to the inspector's own page alone: the request must come from the page's own origin
// and carry the token the page was served with. A loopback dev server's page may read the
// event stream but may not replay.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/value_types.h"
#include "support/error.h"

namespace client::inspector {

struct ReplayRequest {
  std::string method;
  std::string path;          // path and query
  common::Headers headers;   // null: none
  common::Body body;         // null: none
};

struct ReplayOutcome {
  std::int64_t statusCode = 0;
  std::int64_t durationMs = 0;
  std::string target;        // the upstream that answered, or "—"
};

// Forwards the request as a relayed or local one would go; its exchange reaches the inspector
// like any other. Runs on the inspector connection's loop.
using Replayer = std::function<boost::asio::awaitable<ReplayOutcome>(ReplayRequest)>;

// A fresh secret for this process: 32 random bytes as 64 lowercase hexadecimal digits.
support::Result<std::string> NewReplayToken();

// True only for exactly one Origin that is the inspector's own (http://127.0.0.1:PORT or
// http://localhost:PORT, PORT the one it listens on) and exactly one X-Replay-Token equal to
// `token` (compared in constant time). An empty `token` allows nothing.
bool IsReplayAllowed(const std::vector<std::string_view>& origins,
                     const std::vector<std::string_view>& tokens, std::uint16_t ownPort,
                     std::string_view token);

// The page's request: {"method":M,"path":P,"headers":{name:[values]}|null,"body":Base64|null}.
// The method must be an HTTP token and the path start with "/"; header names must be tokens and
// values must not hold control characters, so an edited request cannot smuggle a second one.
support::Result<ReplayRequest> DecodeReplayRequest(std::string_view json);

// {"status_code":S,"duration_ms":D,"target":T}
std::string EncodeReplayOutcome(const ReplayOutcome& outcome);

}  // namespace client::inspector
