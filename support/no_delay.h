#pragma once
// Nagle's algorithm off on a TCP connection. Every connection of both programs carries requests
// and answers in writes that must leave at once: with Nagle on, a write waits while an earlier
// one is unacknowledged, and a peer that has moved to delayed acknowledgements (Linux does after
// a connection's first few hundred exchanges) then holds every answer back by its ACK timer.
// The accept loop sets it on every accepted socket; each connecting side calls it itself.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace support {

// Sets TCP_NODELAY on `socket`; the error when the socket refused it (closed, not TCP). A
// failure leaves the connection usable, only slower, so callers may pass over it.
boost::system::error_code SetNoDelay(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace support
