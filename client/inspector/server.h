#pragma once
// The loopback inspector server: its listener, and the start-up entry that prints its address.

#include <cstdint>

#include "support/error.h"

namespace boost::asio { class io_context; }

namespace client::inspector {

class InspectorSite;

// Listens on 127.0.0.1:port (0 picks a free port) and serves the inspector routes from `site`
// on the loop of `io`, one coroutine per connection, with no time-outs. Returns the bound port;
// the accepting coroutine runs until the loop stops. `site` must outlive the loop.
support::Result<std::uint16_t> ListenInspector(boost::asio::io_context& io, std::uint16_t port,
                                               InspectorSite& site);

// Prints the address line and serves `site` on 127.0.0.1:port on the given loop. Returns at once;
// a listen failure (a port in use, a port outside 1 to 65535) prints nothing more and leaves the
// program running without an inspector. `site` must outlive the loop.
void StartInspectorServer(boost::asio::io_context& io, std::int64_t port, InspectorSite& site);

}  // namespace client::inspector
