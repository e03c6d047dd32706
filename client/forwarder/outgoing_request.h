#pragma once
// The upstream request of one hop, in the form the wire needs: method, absolute URL, headers under
// their canonical names and the body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/forwarder/visitor_scheme.h"
#include "common/value_types.h"
#include "support/error.h"

namespace client::forwarder {

struct HeaderField {
  std::string name;                 // canonical
  std::vector<std::string> values;  // in the order they were added; never empty
};

struct OutgoingRequest {
  std::string method;                // an HTTP token, never empty
  std::string url;                   // absolute; parsed successfully
  std::vector<HeaderField> headers;  // one entry per canonical name; see BuildRequest
  common::Body body;                 // null or empty: no body

  // The values stored under a canonical name; nullptr when there are none.
  const std::vector<std::string>* Find(std::string_view canonicalName) const noexcept;
  void Remove(std::string_view canonicalName);
  bool HasBody() const noexcept { return body && !body->empty(); }
};

// Builds the first request of an exchange. The map's values are added under canonical names
// (several spellings of one name accumulate, values keep their order); Host, Content-Length,
// Transfer-Encoding and Trailer entries are dropped because the client writes those itself;
// X-Forwarded-For (the remote address), X-Forwarded-Proto (`scheme`) and, when the client named
// one, X-Forwarded-Host come last, each with a single value (an incoming one is never kept). An
// empty method means GET. Fails when the method is not a token or the URL does not parse; nothing
// about the header values is checked here (see CheckFields).
support::Result<OutgoingRequest> BuildRequest(std::string_view method, std::string url,
                                              const common::Headers& headers, const common::Body& body,
                                              std::string_view remote, std::string_view host = {},
                                              VisitorScheme scheme = VisitorScheme::kHttps);

// Refuses names and values that cannot be written on a request as they are (a CR or LF in a
// value would otherwise start a header, or a request, of its own).
support::Error CheckFields(const OutgoingRequest& request);

// How the request's body travels: none, with a Content-Length, chunked, or (a protocol switch)
// not at all until the upstream agrees to switch.
enum class BodyFraming { kNone, kLength, kChunked, kUpgrade };

// The request line and header block sent to localhost:`port`: the origin-form target (fragment
// left out), Host, the first User-Agent (or ours; an empty one sends none), the gzip offer, every
// copied header except hop-by-hop ones (Connection and the names it lists, Keep-Alive,
// Proxy-Connection, Te, Upgrade, Expect, Proxy-Authorization, Proxy-Authenticate), then the
// framing. The values were checked by CheckFields.
std::string RequestHead(const OutgoingRequest& request, int port, BodyFraming framing, std::uint64_t length,
                        bool offerGzip);

// Checks an absolute URL without rewriting its path ("/a/../b" stays as it is): it must have a
// scheme and hold nothing that cannot stand in a request line.
support::Error ParseUrl(const std::string& url);

}  // namespace client::forwarder
