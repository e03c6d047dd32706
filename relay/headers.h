#pragma once
// Header maps in and out of HTTP messages at the relay's edge. Hop-by-hop headers describe one
// connection and stop here in both directions; framing headers of the response are the relay's
// own, since the body it sends is the one it holds.

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "common/value_types.h"
#include "support/http_text.h"

namespace relay {

// The request's headers as received (names unchanged, values in order), without hop-by-hop
// headers, those the Connection header names, and values holding a control character other
// than tab.
common::HeaderMap RequestHeaderMap(const boost::beast::http::fields& fields);

// Who asked, as the relay itself saw it.
struct VisitorOrigin {
  std::string_view remoteIp;
  std::string_view scheme;  // "http" or "https": the relay's own side of the connection
  std::string_view host;    // the host the request was routed by, port included
};

// What a tunnel receives: requestHeaderMap without Expect (the relay answers it), without any
// forwarding header a visitor sent (Forwarded, X-Forwarded-*, X-Real-IP and the like) and without
// any name holding an underscore (which CGI-style servers fold together with the hyphenated
// name), with one Host line naming `origin.host` and the relay's own X-Forwarded-For, -Proto and
// -Host.
common::HeaderMap TunnelRequestHeaders(const boost::beast::http::fields& fields, const VisitorOrigin& origin);

// Adds the tunnel's response headers under canonical names, leaving out hop-by-hop headers,
// Content-Length, and any name or value that could not stand in an HTTP header (a CR or LF in
// a value would split the response).
void ApplyResponseHeaders(const common::HeaderMap* map, boost::beast::http::fields& out);

}  // namespace relay
