#pragma once
// The retained exchanges as an HTTP Archive (HAR 1.2), for tools that import one. The export is
// written piece by piece: the head, one entry per retained event, the tail, so that a large
// history is never held twice in memory.

#include <string>
#include <string_view>

#include "support/error.h"

namespace client::inspector {

// `{"log":{"version":"1.2","creator":{...},"pages":[],"entries":[`
std::string HarHead();

// One entry from the JSON text of one event (as the hub retains it), with a leading comma unless
// `first`. `siteUrl` is the scheme and authority the exchange was made at (no trailing slash);
// the entry's URL is it followed by the event's path. Fails for text that is not an event.
support::Result<std::string> HarEntry(std::string_view encodedEvent, std::string_view siteUrl, bool first);

// `]}}`
std::string HarTail();

}  // namespace client::inspector
