/*
 * An HTTP server on a loopback port, run by one thread of its own. Accept spawns a Serve coroutine
 * per connection, and Serve answers requests one after another until a read or write fails. The
 * coroutines share the two prepared bodies and the byte counter.
 */
#include "bench/support/upstream.h"

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/cpu.h"
#include "support/completion_tokens.h"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using support::kAwait;

struct Upstream::Impl {
  explicit Impl(UpstreamOptions o)
      : options(o), body(o.responseBytes, 'x'), bigBody(o.bigResponseBytes, 'x'),
        acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor.listen(4096);
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    asio::co_spawn(io, Accept(), asio::detached);
    thread = std::thread([this] {
      // Called inside the new thread because it pins its caller.
      PinThreadToCpu(options.cpu);
      io.run();
    });
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    // Kept across requests, since a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{1} << 30);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kAwait);
      if (ec) co_return;
      received += parser.get().body().size();
      if (options.delay.count() > 0) {
        asio::steady_timer timer(io, options.delay);
        co_await timer.async_wait(kAwait);
      }
      // A prefix match: "/big?n=1" also gets the large body.
      const bool big = parser.get().target().starts_with("/big");
      // The body is borrowed, not copied: a buffer_body over the shared text.
      http::response<http::buffer_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/octet-stream");
      const std::string& text = big ? bigBody : body;
      res.body().data = const_cast<char*>(text.data());
      res.body().size = text.size();
      // Marks this one buffer as the whole body; otherwise the write would stop and ask for more.
      res.body().more = false;
      res.content_length(text.size());
      auto [wec, wn] = co_await http::async_write(socket, res, kAwait);
      if (wec) co_return;
    }
  }

  const UpstreamOptions options;
  const std::string body;
  const std::string bigBody;
  // Atomic because the server thread adds to it while another thread may read it.
  std::atomic<std::size_t> received{0};
  asio::io_context io{1};
  // Must follow io, from which it is constructed.
  tcp::acceptor acceptor;
  std::thread thread;
};

Upstream::Upstream(UpstreamOptions options) : impl_(std::make_unique<Impl>(options)) {}

Upstream::~Upstream() {
  impl_->io.stop();
  // The thread must have left run() before the members it uses are destroyed.
  impl_->thread.join();
}

// The acceptor bound port 0, so the number the system picked is read back here.
std::uint16_t Upstream::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t Upstream::BodyBytesReceived() const { return impl_->received.load(); }

}  // namespace bench
