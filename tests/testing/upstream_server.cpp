/*
 * Serves scripted HTTP replies from one background thread that runs an io_context. An accept
 * coroutine starts one coroutine per connection, which reads a request, logs it, calls the handler
 * and writes the reply, looping while the connection is kept alive. TLS connections complete a
 * handshake first and then share the same loop. The test thread reads atomic counters and a
 * mutex-guarded log. Stop ends the thread before it destroys the context.
 */
#include "testing/upstream_server.h"
#include "support/any_stream.h"
#include "support/http_text.h"
#include "testing/test_cert.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using support::EqualFold;

bool HasHeader(const HeaderLines& lines, std::string_view name) {
  for (const auto& [k, v] : lines) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Large enough for every body a test sends, 50 MiB and more included.
constexpr std::uint64_t kBodyLimit = 256ull << 20;

}  // namespace

std::vector<std::string> RawRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

struct UpstreamServer::Impl {
  Handler handler;
  UpstreamOptions options;
  // Held by pointer so that Stop can destroy the context while the rest of Impl, including the log
  // and counters, stays readable.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<asio::ssl::context> tls;
  std::string certificatePem;
  // Optional for the same reason, and declared after `io` because it is built on it.
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<int> connections{0};
  std::atomic<int> closedConnections{0};
  std::atomic<int> requestCount{0};
  mutable std::mutex mu;
  std::vector<RawRequest> log;  // guarded by mu
  bool stopped = false;         // touched only by the owning (test) thread

  asio::awaitable<void> Accept() {
    for (;;) {
      // as_tuple returns the error as a value instead of throwing it.
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      connections.fetch_add(1);
      socket.set_option(tcp::no_delay(true));
      // The handler runs once the connection's coroutine and its socket are gone.
      const auto ended = [this](std::exception_ptr) { closedConnections.fetch_add(1); };
      if (tls) {
        asio::co_spawn(acceptor->get_executor(), ServeTls(std::move(socket)), ended);
      } else {
        asio::co_spawn(acceptor->get_executor(), Serve(support::AnyStream::Plain(beast::tcp_stream(std::move(socket)))),
                       ended);
      }
    }
  }

  asio::awaitable<void> ServeTls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed handshake still counts as an accepted and then closed connection, but logs no
    // request.
    if (ec) co_return;
    co_await Serve(support::AnyStream::Tls(std::move(stream)));
  }

  // Ends only when the server stops and destroys the connection.
  static asio::awaitable<void> Forever(asio::any_io_executor executor) {
    asio::steady_timer timer(executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // HTTP over either transport, compiled once.
  asio::awaitable<void> Serve(support::AnyStream stream) {
    // Lives across requests, since one read may already pull in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& req = parser.get();
      RawRequest raw;
      raw.method = std::string(req.method_string());
      raw.target = std::string(req.target());
      for (const auto& field : req) raw.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      raw.body = req.body();
      // Counted and logged before the handler runs, so requests still waiting for their reply are
      // included.
      requestCount.fetch_add(1);
      {
        std::lock_guard lock(mu);
        log.push_back(raw);
      }
      // Runs on the server's only thread, so a handler that blocks stalls the other connections as
      // well; `Reply::delay` waits on a timer instead. `mu` is already released here, so the
      // handler may call Requests().
      Reply reply = handler(raw);
      if (reply.neverAnswer) {
        co_await Forever(stream.get_executor());
        co_return;
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Status, headers and body of the reply are ignored in this case.
      if (reply.raw) {
        co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::as_tuple(asio::use_awaitable));
        if (reply.holdOpen) co_await Forever(stream.get_executor());
        co_return;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      // insert keeps repeated names, such as two Set-Cookie lines, where set would replace the
      // first.
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      if (!HasHeader(reply.headers, "Content-Length") && !HasHeader(reply.headers, "Transfer-Encoding")) {
        // Taken before the body is moved or left out, so a HEAD reply with the body "hello"
        // announces length 5 and sends no bytes of it.
        res.content_length(reply.body.size());
      }
      if (raw.method != "HEAD") res.body() = std::move(reply.body);
      const bool keepAlive = req.keep_alive() && !reply.close;
      res.keep_alive(keepAlive);
      // An explicit serializer makes it possible to write the header alone for HEAD.
      http::response_serializer<http::string_body> serializer(res);
      if (raw.method == "HEAD") {
        auto [wec, wn] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      } else {
        auto [wec, wn] = co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (!keepAlive) co_return;
    }
  }
};

// Everything is prepared before the thread starts, so the setup needs no lock. The socket is
// already listening when the constructor returns, so a client can connect at once. A certificate
// failure throws.
UpstreamServer::UpstreamServer(Handler handler, UpstreamOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  if (options.tls) {
    auto cert = MakeTestCert("localhost");
    if (!cert) throw std::runtime_error(cert.error().message());
    impl_->certificatePem = cert->certPem;
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(cert->certPem));
    impl_->tls->use_private_key(asio::buffer(cert->keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(endpoint.protocol());
  impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor->bind(endpoint);
  impl_->acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before run() is called, because run() returns immediately when the context has no
  // work.
  asio::co_spawn(*impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

UpstreamServer::~UpstreamServer() { Stop(); }

void UpstreamServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->io->stop();
  // Joining first means no coroutine is running when its frame is destroyed below. A handler still
  // in progress is waited for.
  impl_->thread.join();
  // Destroying the context destroys every connection's coroutine and closes its socket, so
  // clients waiting on a silent connection see it end.
  impl_->acceptor.reset();
  impl_->io.reset();
}

std::uint16_t UpstreamServer::Port() const { return impl_->port; }
const std::string& UpstreamServer::CertificatePem() const { return impl_->certificatePem; }
int UpstreamServer::Connections() const { return impl_->connections.load(); }
int UpstreamServer::ClosedConnections() const { return impl_->closedConnections.load(); }
int UpstreamServer::RequestCount() const { return impl_->requestCount.load(); }

std::vector<RawRequest> UpstreamServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace testutil
