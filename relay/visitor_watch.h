#pragma once
// Noticing a visitor that goes away while its request waits for, or streams from, a tunnel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace relay {

// What the kernel knows of the visitor's side of a connection, read without taking any of its
// bytes: unread bytes in front of a hang-up do not hide it.
enum class PeerState {
  kOpen,
  kFinished,  // the visitor sent its last byte (and may or may not still read)
  kGone,      // the connection was reset or failed
};
PeerState PeekPeerState(boost::asio::ip::tcp::socket& socket);

// Waits until cancelled.
boost::asio::awaitable<void> WaitForCancellation(const boost::asio::any_io_executor& executor);

// Completes with true once the visitor has closed its end of the connection, or the connection
// failed; with false when the watch was cancelled (its read cut by the relay itself), which says
// nothing of the visitor. `plainBuffer` is the connection's read buffer on a plain connection,
// null on TLS.
boost::asio::awaitable<bool> VisitorLeaves(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer* plainBuffer);

}  // namespace relay
