#pragma once
// Redirects are passed to the client, never followed. A Location that names the upstream's own
// origin would send the browser to an address only this machine's loopback knows, so it is made
// path-absolute and the client stays on the name it used.

#include <optional>
#include <string>
#include <string_view>

namespace client::forwarder {

// The path-absolute form ("/path?query#fragment", "/" for a bare origin) of `location` when it
// points at `scheme`://localhost:`port` or `scheme`://127.0.0.1:`port` (scheme and host in any
// letter case, the port optional when it is the scheme's default); nullopt for every other
// Location, which is passed on unchanged.
std::optional<std::string> UpstreamRelativeLocation(std::string_view location, std::string_view scheme, int port);

}  // namespace client::forwarder
