#pragma once
// HTTP/2 served over any byte transport: local mode's TLS connections, and the tunnel's
// multiplexed connection, whose bytes travel in the WebSocket's binary messages.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/local/alpn_sessions.h"
#include "support/error.h"

namespace client::local {

// Where one HTTP/2 connection's bytes come from and go to. The session calls Read from one
// coroutine and Write from another, each never twice at once.
class Http2Transport {
 public:
  virtual ~Http2Transport() = default;
  // The next bytes from the peer, valid until the next Read. An error ends the connection.
  virtual boost::asio::awaitable<support::Result<std::string_view>> Read() = 0;
  // All of `bytes`, in order; completes once they are written, which is what bounds the
  // session's output.
  virtual boost::asio::awaitable<support::Error> Write(std::string_view bytes) = 0;
  // Ends the connection; a pending Read or Write then fails. Idempotent.
  virtual void Close() = 0;
};

// Serves one HTTP/2 connection until the peer goes away or the transport fails; every stream is
// handled by a coroutine of its own.
boost::asio::awaitable<void> ServeHttp2(boost::asio::any_io_executor executor, std::shared_ptr<Http2Transport> transport,
                                        ConnectionContext context);

}  // namespace client::local
