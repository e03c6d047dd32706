#pragma once
// The loopback inspector stream server.

#include <cstdint>

namespace boost::asio { class io_context; }

namespace client::inspector {

// Prints the address line and serves the inspector API on 127.0.0.1:port on the given loop.
// Returns at once; a listen failure (a port in use, a port outside 1 to 65535) prints nothing
// more and leaves the program running without an inspector.
void startInspectorServer(boost::asio::io_context& io, std::int64_t port);

}  // namespace client::inspector
