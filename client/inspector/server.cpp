#include "client/inspector/server.h"

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "client/inspector/http_session.h"
#include "client/inspector/site.h"
#include "support/accept_loop.h"
#include "support/output.h"

namespace client::inspector {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts until the loop stops. Running out of descriptors is passing: accepting pauses
// instead of spinning or giving up.
asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, InspectorSite& site) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  support::AcceptLoopOptions options;
  // Each connection runs on a strand of its own: its coroutines and the wake-ups posted by
  // publishers on other threads never run at the same time.
  options.socketExecutor = [&io]() -> asio::any_io_executor { return asio::make_strand(io); };
  options.onSocket = [&site](tcp::socket socket) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, ServeConnection(std::move(socket), site), asio::detached);
  };
  // A listener that fails for good leaves the program without an inspector, as one that could
  // not listen at all does.
  (void)co_await support::AcceptLoop(acceptor, std::move(options));
}

}  // namespace

support::Result<std::uint16_t> ListenInspector(asio::io_context& io, std::uint16_t port,
                                               InspectorSite& site) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::Error::Wrap("listen: ", support::Error::FromCode(ec));
  std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return support::Error::Wrap("listen: ", support::Error::FromCode(ec));
  asio::co_spawn(io, AcceptLoop(std::move(acceptor), site), asio::detached);
  return bound;
}

void StartInspectorServer(asio::io_context& io, std::int64_t port, InspectorSite& site) {
  asio::co_spawn(
      io,
      [&io, port, &site]() -> asio::awaitable<void> {
        support::WriteStdout("[*] Inspector API: http://127.0.0.1:" + std::to_string(port) + "\n");
        // A port outside the TCP range is a listen failure, never another port modulo 65536.
        if (port < 1 || port > 65535) co_return;
        (void)ListenInspector(io, static_cast<std::uint16_t>(port), site);
        co_return;
      },
      asio::detached);
}

}  // namespace client::inspector
