#pragma once
// Noticing a visitor that goes away while its request waits for, or streams from, a tunnel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace relay {

// Waits until cancelled.
boost::asio::awaitable<void> WaitForCancellation(const boost::asio::any_io_executor& executor);

// Completes once the visitor has closed its end of the connection, or the connection failed
// (or when cancelled). `plainBuffer` is the connection's read buffer on a plain connection,
// null on TLS.
boost::asio::awaitable<void> VisitorLeaves(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer* plainBuffer);

}  // namespace relay
