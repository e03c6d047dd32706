#pragma once
// One accepted TLS connection, served with the protocol that ALPN chose. Each coroutine owns
// its stream and ends when the peer goes away or the connection fails; nothing is reported.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "client/forwarder/proxy.h"

namespace client::local {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct ConnectionContext {
  std::shared_ptr<forwarder::Proxy> proxy;
  std::string remote;  // the client's IP address, empty when unknown
  // Requests relayed through a tunnel: each one's client address is the X-Forwarded-For the
  // relay set (it replaces any a visitor sent), not `remote`, and paths pass as they came.
  bool relayed = false;
};

// HTTP/1.1 with persistent connections; requests on one connection are answered in order.
boost::asio::awaitable<void> ServeHttp1(std::shared_ptr<TlsStream> stream, ConnectionContext context);

// HTTP/2; every stream is handled by a coroutine of its own.
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<TlsStream> stream, ConnectionContext context);

}  // namespace client::local
