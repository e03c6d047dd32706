#pragma once
// The loopback inspector server: its listener, and the start-up entry that prints its address.

#include <cstdint>

#include "support/error.h"

namespace boost::asio { class io_context; }

namespace client::inspector {

class InspectorHub;

// Listens on 127.0.0.1:port (0 picks a free port) and serves the inspector routes from `hub`
// on the loop of `io`, one coroutine per connection, with no time-outs. Returns the bound port;
// the accepting coroutine runs until the loop stops. `hub` must outlive the loop.
support::Result<std::uint16_t> ListenInspector(boost::asio::io_context& io, std::uint16_t port,
                                               InspectorHub& hub);

// Prints the address line and serves `hub` on 127.0.0.1:port on the given loop. Returns at once;
// a listen failure (a port in use, a port outside 1 to 65535) prints nothing more and leaves the
// program running without an inspector. `hub` must outlive the loop.
void StartInspectorServer(boost::asio::io_context& io, std::int64_t port, InspectorHub& hub);

}  // namespace client::inspector
