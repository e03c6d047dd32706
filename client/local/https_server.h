#pragma once
// The HTTPS endpoint of local mode: the loopback listener and the accept loop that serves TLS
// with ALPN ("h2" preferred, else HTTP/1.1).

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/forwarder/proxy.h"
#include "localnet/cert.h"
#include "support/error.h"

namespace client::local {

// "127.0.0.1:<port>".
std::string ListenAddress(std::int64_t port);

// A listener on 127.0.0.1:port. A port outside 1 to 65535 is refused (it never wraps around to
// another port); a bind refused for lack of permission (EACCES) becomes the "needs root" advice
// for the domain; every other failure is returned as the system reports it.
support::Result<boost::asio::ip::tcp::acceptor> ListenLoopback(const boost::asio::any_io_executor& executor,
                                                                std::int64_t port, std::string_view domain);

// Accepts connections until the listener fails for good; each connection runs on a coroutine of
// its own. Failed handshakes and broken connections are silent. Completes only with an error.
boost::asio::awaitable<support::Error> ServeHttps(boost::asio::ip::tcp::acceptor acceptor,
                                                  localnet::TLSServerConfig tls,
                                                  std::shared_ptr<forwarder::Proxy> proxy);

}  // namespace client::local
