/*
 * Binds a loopback TCP listener, accepts sockets from it, runs a TLS handshake on each and hands
 * the stream to an HTTP/2 or HTTP/1.1 session according to the ALPN result. ListenLoopback comes
 * first, since ServeHttps takes ownership of an acceptor that is already listening. Connections
 * share one TLS context and one proxy through shared_ptr, so these stay alive for as long as a
 * connection coroutine holds them.
 */
#include "client/local/https_server.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cerrno>

#include "client/local/alpn_sessions.h"
#include "support/accept_loop.h"
#include "support/completion_tokens.h"
#include "support/tls_context.h"

namespace client::local {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool NegotiatedH2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  // The name comes back as a pointer and length without a terminating NUL. With no ALPN agreed the
  // length is 0, so the length test below also keeps the null pointer from being read.
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                      std::shared_ptr<forwarder::Proxy> proxy) {
  error_code ec;
  // Read before the socket is moved into the TLS stream. If the peer has already gone, the lookup
  // fails and the context carries an empty address instead of ending the connection here.
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  ConnectionContext context{std::move(proxy), ec ? std::string() : peer.address().to_string()};

  auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, support::kAwait);
  if (hec) {
    stream->lowest_layer().close(ec);
    co_return;
  }
  if (NegotiatedH2(*stream)) {
    co_await ServeHttp2(std::move(stream), std::move(context));
  } else {
    co_await ServeHttp1(std::move(stream), std::move(context));
  }
}

}  // namespace

std::string ListenAddress(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

support::Result<tcp::acceptor> ListenLoopback(const asio::any_io_executor& executor, std::int64_t port,
                                              std::string_view domain) {
  const std::string address = ListenAddress(port);
  // Must precede the cast to unsigned short below, which would turn 65537 into port 1.
  if (port < 1 || port > 65535) return support::Error("listen tcp " + address + ": invalid port");

  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return support::Error::FromCode(ec, "listen tcp " + address + ": socket: " + ec.message());
  // Takes effect only if set before bind; on Linux it lets a restart bind while old connections
  // linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  // Tested ahead of the general bind failure, which would otherwise swallow this case.
  if (ec == error_code(EACCES, boost::system::system_category()) || ec == asio::error::access_denied) {
    return support::Error("port " + std::to_string(port) + " needs root. Use: sudo pontivex -local " +
                          std::string(domain) + " ...\n  or pick port >1024: -local-port 8443");
  }
  if (ec) return support::Error::FromCode(ec, "listen tcp " + address + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::Error::FromCode(ec, "listen tcp " + address + ": listen: " + ec.message());
  return acceptor;
}

asio::awaitable<support::Error> ServeHttps(tcp::acceptor acceptor, localnet::TLSServerConfig tls,
                                           std::shared_ptr<forwarder::Proxy> proxy) {
  // ALPN in the server's order of preference; a client offering neither gets HTTP/1.1.
  support::TlsServerOptions tlsOptions;
  tlsOptions.alpn = {"h2", "http/1.1"};
  auto made = support::MakeTlsServerContext(std::move(tls), tlsOptions);
  if (!made) co_return made.error();
  std::shared_ptr<asio::ssl::context> context = std::move(made).value();

  support::AcceptLoopOptions options;
  options.onSocket = [executor = acceptor.get_executor(), context, proxy](tcp::socket socket) {
    // Spawning returns at once, so a slow handshake does not hold up the next accept. The
    // arguments are taken by value and live in the coroutine's frame after this callback returns.
    asio::co_spawn(executor, ServeConnection(std::move(socket), context, proxy), asio::detached);
  };
  support::Error failure = co_await support::AcceptLoop(acceptor, std::move(options));
  if (failure) co_return failure;
  // Not reached while the acceptor belongs to this frame alone: nothing else can close it.
  co_return support::Error::FromCode(error_code(asio::error::operation_aborted), "accept: listener closed");
}

}  // namespace client::local
