#pragma once
// The inspector HTTP listener on the IPv4 loopback address, with the hub it serves from.

#include <cstdint>

#include "support/error.h"

namespace boost::asio { class io_context; }

namespace client::inspector {

class inspectorHub;

// Listens on 127.0.0.1:port (0 picks a free port) and serves the inspector routes from `hub`
// on the loop of `io`, one coroutine per connection, with no time-outs. Returns the bound port;
// the accepting coroutine runs until the loop stops. `hub` must outlive the loop.
support::Result<std::uint16_t> listenInspector(boost::asio::io_context& io, std::uint16_t port,
                                               inspectorHub& hub);

}  // namespace client::inspector
