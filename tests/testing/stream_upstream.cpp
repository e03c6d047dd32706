/*
 * Runs blocking test servers, with one accept thread and one thread per connection. Listener owns
 * the threads and sockets and hands each accepted socket to a callback. The plain HTTP upstream
 * wraps that socket in a SocketExchange for the test's handler, while the echo upstream performs a
 * WebSocket handshake and records how the connection ended. Endings pass to the test thread under
 * a mutex and condition variable. Destroying either upstream stops its listener first, which joins
 * the threads.
 */
#include "testing/stream_upstream.h"
#include "support/http_text.h"

#include <sys/socket.h>

#include <cctype>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

using support::EqualFold;

// Accepts on 127.0.0.1 and runs `serve` on a thread per connection. Stop shuts every socket
// down (shutdown(2) is safe from another thread; the owning thread closes), then joins.
class Listener {
 public:
  // Binding to port 0 lets the kernel choose a free port. The accept thread starts in the body,
  // not the initializer list, because it uses members declared after it, such as `mu_` and
  // `threads_`.
  explicit Listener(std::function<void(tcp::socket&)> serve)
      : serve_(std::move(serve)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }
  ~Listener() { Stop(); }

  std::uint16_t Port() const { return port_; }

  void Stop() {
    {
      // Setting the flag and shutting the sockets down under one lock leaves no gap: a connection
      // is either already in `open_` and gets shut down here, or AcceptLoop sees `stopped_` and
      // drops it.
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Once the accept thread is joined, nothing adds to `threads_` any more, so the swap below
    // takes the complete list.
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
      // The joins run without the lock, because each connection thread needs `mu_` to remove its
      // descriptor before it can finish.
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // Held until the thread is stored, so Stop cannot run between the `stopped_` check and the
      // registration.
      std::lock_guard lock(mu_);
      if (ec || stopped_) return;
      const int fd = socket.native_handle();
      open_.insert(fd);
      threads_.emplace_back([this, fd, s = std::move(socket)]() mutable {
        serve_(s);
        // Removing the number and closing the socket happen under one lock. Otherwise the kernel
        // could reuse the number while it was still in `open_`, and Stop would shut down an
        // unrelated descriptor.
        std::lock_guard lock(mu_);
        open_.erase(fd);
        boost::system::error_code ignored;
        s.close(ignored);
      });
    }
  }

  std::function<void(tcp::socket&)> serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

// Borrows the socket, buffer and parser from the connection's callback, so it must not outlive
// that call. Method and target are copied because the interface returns them as string references.
class SocketExchange final : public StreamExchange {
 public:
  SocketExchange(tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {
    method_ = std::string(parser.get().method_string());
    target_ = std::string(parser.get().target());
  }

  const std::string& Method() const override { return method_; }
  const std::string& Target() const override { return target_; }
  std::string Header(std::string_view name) const override {
    for (const auto& field : parser_.get())
      if (EqualFold(field.name_string(), name)) return std::string(field.value());
    return {};
  }

  bool ReadBody(const std::function<void(std::string_view)>& piece) override {
    std::string staging(64 * 1024, '\0');
    while (!parser_.is_done()) {
      // The parser writes into `staging` and leaves the unused room in `size`: with 65536 offered
      // and 65000 left, 536 bytes arrived. `buffer_` may already hold body bytes read along with
      // the header, so the same buffer has to be used.
      parser_.get().body().data = staging.data();
      parser_.get().body().size = staging.size();
      boost::system::error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      // need_buffer only says that the staging space is used up; the next round offers it afresh.
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = staging.size() - parser_.get().body().size;
      if (n > 0) piece(std::string_view(staging.data(), n));
      if (ec) return false;
    }
    return true;
  }

  bool Write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  void AwaitClose() override {
    char sink[4096];
    boost::system::error_code ec;
    while (!ec) socket_.read_some(asio::buffer(sink), ec);
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::string method_;
  std::string target_;
};

}  // namespace

struct StreamUpstream::Impl {
  // Connections run on separate threads, so the handler can be called concurrently and must guard
  // whatever state it shares. Returning from the callback lets the listener close the socket.
  explicit Impl(StreamHandler h)
      : handler(std::move(h)), listener([this](tcp::socket& socket) {
          beast::flat_buffer buffer;
          http::request_parser<http::buffer_body> parser;
          parser.body_limit(boost::none);
          boost::system::error_code ec;
          http::read_header(socket, buffer, parser, ec);
          if (ec) return;
          SocketExchange exchange(socket, buffer, parser);
          handler(exchange);
          // Ends the response for close-delimited bodies; the peer sees FIN after every byte.
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }) {}

  // Declared before the listener so that it exists when the first connection arrives and outlives
  // the listener's threads.
  StreamHandler handler;
  Listener listener;
};

StreamUpstream::StreamUpstream(StreamHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
StreamUpstream::~StreamUpstream() { Stop(); }
std::uint16_t StreamUpstream::Port() const { return impl_->listener.Port(); }
void StreamUpstream::Stop() { impl_->listener.Stop(); }

struct EchoSocketUpstream::Impl {
  Impl()
      : listener([this](tcp::socket& socket) { Serve(socket); }) {}

  // The upgrade request is read as ordinary HTTP first, so the target can select the behaviour
  // before any WebSocket reply is sent. A connection that fails before the handshake completes
  // records no ending and does not count for WaitEndings.
  void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    SocketEnding ending;
    ending.target = std::string(request.target());
    if (ending.target == "/refuse") {
      const std::string_view refusal =
          "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused";
      asio::write(socket, asio::buffer(refusal.data(), refusal.size()), ec);
      Record(std::move(ending));
      return;
    }
    websocket::stream<tcp::socket&> ws(socket);
    ws.read_message_max(64u << 20);
    ws.accept(request, ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer message;
      ws.read(message, ec);
      // Beast reports `closed` after a close frame was received and answered; a connection that
      // simply broke gives another error and leaves `clientStartedClose` false.
      if (ec == websocket::error::closed) {
        ending.clientStartedClose = true;
        ending.clientCode = static_cast<std::uint16_t>(ws.reason().code);
        break;
      }
      if (ec) break;
      // The reply's frame type is a setting of the stream, so it is copied from each message
      // before the echo.
      ws.binary(ws.got_binary());
      ws.write(message.data(), ec);
      if (ec) break;
      ++ending.messages;
      if (ending.target == "/upstream-closes") {
        // Returns once the client's close frame has come back and the connection is torn down.
        ws.close(websocket::close_reason(websocket::close_code::going_away, "done"), ec);
        ending.upstreamCloseAnswered = !ec;
        break;
      }
    }
    Record(std::move(ending));
  }

  // Endings are stored in the order connections finish, which can differ from the order they were
  // accepted.
  void Record(SocketEnding ending) {
    std::lock_guard lock(mu);
    endings.push_back(std::move(ending));
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<SocketEnding> endings;
  Listener listener;  // last: its threads use the members above
};

EchoSocketUpstream::EchoSocketUpstream() : impl_(std::make_unique<Impl>()) {}
EchoSocketUpstream::~EchoSocketUpstream() { Stop(); }
std::uint16_t EchoSocketUpstream::Port() const { return impl_->listener.Port(); }
void EchoSocketUpstream::Stop() { impl_->listener.Stop(); }

std::optional<std::vector<SocketEnding>> EchoSocketUpstream::WaitEndings(std::size_t count,
                                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The condition is checked before waiting too, so endings recorded earlier count. The result is
  // a copy and may hold more than `count` entries.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->endings.size() >= count; })) return std::nullopt;
  return impl_->endings;
}

}  // namespace testutil
