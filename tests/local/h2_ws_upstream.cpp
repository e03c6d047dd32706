/*
 * Runs a loopback HTTP/1.1 server in which one thread accepts connections and gives each its own
 * worker thread. A worker parses the request head, then lends the exchange to the test's handler,
 * which reads the body, writes raw bytes or turns the connection into a WebSocket echo. The accept
 * loop, the workers and Stop share the socket list, the worker list and the stopped flag under one
 * mutex. Stop first shuts the sockets down, because the threads sit in blocking calls, and only
 * then joins them.
 */
#include "h2_ws_upstream.h"

#include <sys/socket.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace h2test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

bool Exchange::WriteChunk(std::string_view piece) {
  char size[32];
  // The chunk size is written in hex: a 26-byte piece goes out as "1a", CRLF, the bytes, CRLF. An
  // empty piece gives "0" and two CRLFs, which ends the body, so a handler must not pass one
  // midway.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string out = size;
  out.append(piece);
  out += "\r\n";  // after the last chunk this ends the (empty) trailer section
  return Write(out);
}

namespace {

class SocketExchange final : public Exchange {
 public:
  // Beast caps a request body at 1 MB by default; boost::none lifts the cap for large uploads.
  explicit SocketExchange(tcp::socket& socket) : socket_(socket) { parser_.body_limit(boost::none); }

  bool ReadHead() {
    beast::error_code ec;
    http::read_header(socket_, buffer_, parser_, ec);
    return !ec;
  }

  std::string Method() const override { return std::string(parser_.get().method_string()); }
  std::string Target() const override { return std::string(parser_.get().target()); }
  std::string Header(std::string_view name) const override {
    const auto it = parser_.get().find(name);
    return it == parser_.get().end() ? std::string() : std::string(it->value());
  }

  bool ReadBody(const std::function<void(std::string_view)>& sink) override {
    std::vector<char> piece(64 * 1024);
    while (!parser_.is_done()) {
      parser_.get().body().data = piece.data();
      parser_.get().body().size = piece.size();
      beast::error_code ec;
      http::read(socket_, buffer_, parser_, ec);
      // need_buffer only says that the piece is full while more body remains, so the loop hands it
      // over and goes on.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      // Beast lowers size to the room left: 65536 minus 65000 left means 536 bytes arrived.
      const std::size_t n = piece.size() - parser_.get().body().size;
      if (n > 0) sink(std::string_view(piece.data(), n));
    }
    return true;
  }

  bool Write(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  void ServeWebSocketEcho(const WebSocketOptions& options) override {
    websocket::stream<tcp::socket&> ws(socket_);
    if (options.deflate) {
      websocket::permessage_deflate deflate;
      deflate.server_enable = true;
      ws.set_option(deflate);
    }
    // The first subprotocol the client offers is chosen, so a test sees the choice come back.
    std::string offered = Header("Sec-WebSocket-Protocol");
    // "chat, superchat" gives "chat". Without a comma find returns npos and the whole value is
    // taken; an absent header leaves it empty and no field is set.
    const std::string chosen = offered.substr(0, offered.find(','));
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    ws.read_message_max(64u << 20);
    beast::error_code ec;
    // ReadHead has already consumed the upgrade request, so accept is given its fields instead of
    // reading them from the socket.
    http::request<http::empty_body> request(parser_.get().base());
    ws.accept(request, ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) return;  // closed by the client (answered by Beast) or failed
      if (ws.got_text() && beast::buffers_to_string(message.data()) == "close-please") {
        ws.close(websocket::close_reason(websocket::close_code::normal), ec);
        // The client's answering close ends the handshake; reading until then completes it.
        while (!ec) {
          beast::flat_buffer rest;
          ws.read(rest, ec);
        }
        return;
      }
      // Sets the type of the next write, so a binary message goes back as binary.
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
      if (ec) return;
    }
  }

 private:
  tcp::socket& socket_;
  // May hold bytes read past the head, so ReadHead and ReadBody have to share it.
  beast::flat_buffer buffer_;
  http::request_parser<http::buffer_body> parser_;
};

}  // namespace

struct StreamingUpstream::Impl {
  ExchangeHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex mu;
  std::list<tcp::socket> sockets;  // guarded by mu; a list keeps each socket where it is
  std::vector<std::thread> workers;  // guarded by mu
  bool stopped = false;
  std::uint16_t port = 0;

  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mu);
      // A connection accepted just as Stop ran is dropped here. Added to the list now, it would
      // miss Stop's shutdown pass and its worker could block the join.
      if (stopped) return;
      sockets.push_back(std::move(socket));
      tcp::socket* mine = &sockets.back();
      workers.emplace_back([this, mine] { Serve(*mine); });
    }
  }

  void Serve(tcp::socket& socket) {
    SocketExchange exchange(socket);
    if (exchange.ReadHead()) handler(exchange);
    // Stop may be shutting down this same socket from its own thread, so closing it needs the
    // lock.
    std::lock_guard lock(mu);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

StreamingUpstream::StreamingUpstream(ExchangeHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

StreamingUpstream::~StreamingUpstream() { Stop(); }

std::uint16_t StreamingUpstream::Port() const { return impl_->port; }

void StreamingUpstream::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    beast::error_code ignored;
    // shutdown wakes a thread blocked in accept or read; close alone may not.
    impl_->acceptor.cancel(ignored);
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (tcp::socket& socket : impl_->sockets) socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  impl_->acceptThread.join();
  {
    // With the accept thread joined no worker can be added. The list is swapped out so that the
    // joins run unlocked; Serve takes mu at its end and would otherwise deadlock.
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (std::thread& worker : workers) worker.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace h2test
