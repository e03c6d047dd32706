#pragma once
// The one accept loop of every listener in the program, and its one answer to accept failing.
// Every accepted socket is handed on with Nagle's algorithm off (support/no_delay.h): each
// listener of both programs serves requests.
//
// - the acceptor closed (or closing while an accept waits): the loop ends, with no error;
// - a connection that failed between arriving and being accepted (ECONNABORTED, EPROTO, the
//   network errors Linux hands on from the new connection) or an interrupted call: the next
//   accept at once, since the failure used up only that one connection;
// - the process or the system out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or
//   accepting not permitted (EPERM): a pause, kAcceptPauseFloor at first and twice as long each
//   time it happens again, at most kAcceptPauseCap, back to the floor once a connection is
//   accepted. The waiting connections stay queued by the kernel meanwhile; retrying at once would
//   only spin, since nothing has changed;
// - anything else: accepting cannot work any more, and the loop ends with the failure.

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/error.h"

namespace support {

inline constexpr std::chrono::milliseconds kAcceptPauseFloor{5};
inline constexpr std::chrono::milliseconds kAcceptPauseCap{1000};

struct AcceptLoopOptions {
  // Takes each accepted socket (required, TCP_NODELAY already set); it spawns the connection's
  // own coroutine and returns at once.
  std::function<void(boost::asio::ip::tcp::socket)> onSocket;
  // The executor each accepted socket is bound to (a strand of its own, say); unset: the
  // acceptor's.
  std::function<boost::asio::any_io_executor()> socketExecutor;
  // Told before every pause, with the failure that caused it and how long the pause is.
  std::function<void(const boost::system::error_code& failure, std::chrono::milliseconds pause)> onPause;
};

// Accepts on `acceptor` until it is closed (no error) or fails for good ("accept: ..."). Runs on
// the acceptor's executor; the acceptor must outlive the loop.
boost::asio::awaitable<Error> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, AcceptLoopOptions options);

}  // namespace support
