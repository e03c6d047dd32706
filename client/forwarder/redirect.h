#pragma once
// Following redirects the way common HTTP clients do.

#include <string>
#include <string_view>

#include "client/forwarder/outgoing_request.h"
#include "support/error.h"

namespace client::forwarder {

// One exchange sends at most this many requests.
inline constexpr int kMaxRequests = 10;

// A status that is followed when the answer carries a Location.
bool IsFollowedRedirect(long status) noexcept;

// The host name of an absolute URL, lower case and without port; empty when it has none.
std::string HostOf(const std::string& url);

// The request that follows `current` after it was answered with `status` and `location`:
// 301, 302 and 303 turn every method but GET and HEAD into a GET without a body; 307 and 308
// keep method and body. The Location is resolved against the current URL. Authorization, Cookie,
// Cookie2 and Www-Authenticate are dropped for good once the chain reaches a host that is
// neither `initialHost` nor one of its subdomains.
support::Result<OutgoingRequest> FollowRedirect(const OutgoingRequest& current, long status,
                                                std::string_view location, const std::string& initialHost);

}  // namespace client::forwarder
