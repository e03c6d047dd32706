#pragma once
// What both HTTP versions share: the request as the server received it, the answer to send, and
// the step between them (the clean-path redirect or one Forward plus its request-log row).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/forwarder/proxy.h"
#include "common/value_types.h"
#include "support/byte_pipe.h"
#include "support/http_text.h"

namespace client::local {

struct IncomingRequest {
  std::string method;
  std::string target;  // as received: origin form, absolute form, authority form or "*"
  common::HeaderMap headers;
  std::string remote;  // the client's IP address, empty when unknown
  std::string host;    // Host or :authority as the client sent it, port included; may be empty
  // The body as it arrives (null: none) and its announced length (none: until the end).
  std::shared_ptr<support::BytePipe> body;
  std::optional<std::uint64_t> bodyLength;
  // A protocol switch (WebSocket); see forwarder::StreamRequest::upgrade.
  bool upgrade = false;
  // See forwarder::StreamRequest::readAhead.
  std::size_t readAhead = forwarder::kDefaultReadAhead;
  // How the visitor reached us: local mode's own server is HTTPS; a relayed request says what the
  // relay saw (forwarder::RelayedScheme).
  forwarder::VisitorScheme scheme = forwarder::VisitorScheme::kHttps;
  // A path that is not clean is answered with a 301 to its clean form (local mode's rule); the
  // tunnel passes paths on as they came, whichever protocol carries them.
  bool redirectUncleanPath = true;
};

struct Reply {
  int status = 0;
  // Canonical names, values cleaned, framing and connection headers left out; each protocol
  // adds its own framing. A 101 keeps the upstream's Upgrade value here.
  std::vector<std::pair<std::string, std::string>> fields;
  // The body: whole in `body`, or arriving in `stream` (see forwarder::StreamResponse). Neither
  // when no body may be sent.
  common::Body body;
  std::shared_ptr<support::BytePipe> stream;
  std::string contentLength;  // the Content-Length to send, empty for none (stream to its end)
  bool upgraded = false;      // 101: bytes now flow both ways through the request's body pipe and `stream`
};

// The path and query of a request target, both in encoded form.
struct SplitTarget {
  std::string path;
  std::string query;
};
SplitTarget SplitRequestTarget(std::string_view method, std::string_view target);

// Repeated slashes collapsed, "." and ".." resolved without climbing above the root, a
// trailing slash kept, always starting with "/".
inline std::string CleanPath(std::string_view path) { return support::CleanPath(path); }

// The request URI handed to Forward and printed: the path, then "?" and the query if any.
std::string RequestUri(const SplitTarget& split);

// The first letter and every letter after a hyphen upper case, the rest lower case; a name with
// characters outside the HTTP token set is returned unchanged.
inline std::string CanonicalHeaderName(std::string_view name) { return support::CanonicalHeaderName(name); }

// Adds a received header to the map under its canonical name, keeping values in order.
void AddHeader(common::HeaderMap& map, std::string_view name, std::string_view value);

// The answer for one request: a 301 to the clean path (no row, nothing forwarded) or the
// upstream's answer through Forward, after printing its request-log row.
boost::asio::awaitable<Reply> HandleRequest(forwarder::Proxy& proxy, IncomingRequest request);

// Turns Forward's outcome into a reply for the given request method.
Reply MakeReply(std::string_view method, const forwarder::ForwardResult& result);
// The same for a streamed outcome; a body that may not be sent is cancelled.
Reply MakeReply(std::string_view method, forwarder::StreamResponse response);

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate();

}  // namespace client::local
