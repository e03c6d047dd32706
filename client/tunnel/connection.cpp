#include "client/tunnel/connection.h"

#include <limits>
#include <optional>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client/tunnel/message_buffer.h"
#include "common/json_writer.h"
#include "support/any_stream.h"
#include "support/completion_tokens.h"
#include "support/no_delay.h"
#include "support/tls_context.h"

namespace client::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

using support::kAwait;

// ---- the write queue ----------------------------------------------------------------------

struct Connection::Completion {
  explicit Completion(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  void Done(error_code ec) {
    result = ec;
    finished = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  error_code result;
  bool finished = false;
};

void Connection::Send(common::SplitText message) { Enqueue(OutgoingMessage{std::move(message), {}, nullptr}); }

asio::awaitable<support::Error> Connection::SendBinary(std::string_view bytes) {
  if (closed_) co_return support::Error("connection closed");
  auto done = std::make_shared<Completion>(executor_);
  Enqueue(OutgoingMessage{{}, bytes, done});
  while (!done->finished) co_await done->timer.async_wait(kAwait);
  if (done->result) co_return support::Error::FromCode(done->result);
  co_return support::Error();
}

void Connection::Enqueue(OutgoingMessage item) {
  if (closed_) {
    if (item.done) item.done->Done(asio::error::operation_aborted);
    return;
  }
  queue_.push_back(std::move(item));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(executor_, Drain(shared_from_this()), asio::detached);
}

asio::awaitable<void> Connection::Drain(std::shared_ptr<Connection> self) {
  while (!self->queue_.empty() && !self->closed_) {
    const OutgoingMessage message = std::move(self->queue_.front());
    self->queue_.pop_front();
    const error_code ec = co_await self->WriteMessage(message);
    if (message.done) message.done->Done(ec);
    if (ec) {
      // A failed write leaves the stream unusable; the reader sees the failure on its side.
      self->closed_ = true;
      break;
    }
  }
  for (const OutgoingMessage& left : self->queue_)
    if (left.done) left.done->Done(asio::error::operation_aborted);
  self->queue_.clear();
  self->writing_ = false;
}

asio::awaitable<error_code> Connection::WriteMessage(const OutgoingMessage& queued) {
  if (queued.done) co_return co_await WriteBinary(queued.binary);
  const common::SplitText& message = queued.text;
  if (!message.body) co_return co_await WritePart(message.head, true);
  if (error_code ec = co_await WritePart(message.head, false)) co_return ec;
  // Whole groups of three bytes until the last piece, so no padding appears mid-text.
  constexpr std::size_t kPieceBytes = 48 * 1024;
  const std::string_view body = *message.body;
  std::string piece;
  for (std::size_t at = 0; at < body.size(); at += kPieceBytes) {
    piece.clear();
    common::AppendBase64(piece, body.substr(at, kPieceBytes));
    if (error_code ec = co_await WritePart(piece, false)) co_return ec;
  }
  co_return co_await WritePart(message.tail, true);
}

void Connection::Close() {
  closed_ = true;
  for (const OutgoingMessage& left : queue_)
    if (left.done) left.done->Done(asio::error::operation_aborted);
  queue_.clear();
  CloseSocket();
}

namespace {

// ---- the connection over ws or wss -------------------------------------------------------

// No permessage-deflate: the client never offers it.
using WebSocket = websocket::stream<support::AnyStream, false>;

class WsConnection final : public Connection {
 public:
  WsConnection(asio::any_io_executor executor, std::shared_ptr<ssl::context> tls, support::AnyStream stream)
      : Connection(std::move(executor)), tls_(std::move(tls)), ws_(std::move(stream)) {}

  WebSocket& Ws() { return ws_; }

  asio::awaitable<support::Error> ReadMessage() override {
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, kAwait);
    (void)n;
    if (ec) co_return support::Error::FromCode(ec);
    co_return support::Error();
  }

  std::string_view message() const override {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  bool MessageIsBinary() const override { return ws_.got_binary(); }

  void ReleaseMessage() override { buffer_.Clear(kKeptBufferBytes); }

  void SetReadDeadline(std::chrono::milliseconds after) override { ws_.next_layer().ExpiresAfter(after); }
  void ClearReadDeadline() override { ws_.next_layer().ExpiresNever(); }

 protected:
  asio::awaitable<error_code> WriteBinary(std::string_view bytes) override {
    // One frame per message: the 4 KiB frames are the JSON protocol's, and the multiplexed
    // protocol's messages are already cut to size by their writer.
    // The write buffer is where a client masks what it sends: one as large as the message makes
    // it one write, where 4 KiB pieces would make a system call each.
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kBinaryWriteBuffer);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kAwait);
    (void)n;
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kTextFrameBytes);
    co_return ec;
  }

  asio::awaitable<error_code> WritePart(std::string_view text, bool last) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write_some(last, asio::buffer(text.data(), text.size()), kAwait);
    (void)n;
    co_return ec;
  }

  void CloseSocket() noexcept override { ws_.next_layer().Close(); }

 private:
  static constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;
  // Frames of text messages carry at most this much (the JSON protocol's framing).
  static constexpr std::size_t kTextFrameBytes = 4096;
  // Binary messages come from the HTTP/2 writer's batches (256 KiB and one frame more at most).
  static constexpr std::size_t kBinaryWriteBuffer = 320 * 1024;

  std::shared_ptr<ssl::context> tls_;  // outlives the TLS stream that refers to it; null for ws
  WebSocket ws_;
  MessageBuffer buffer_{std::numeric_limits<std::size_t>::max()};  // the stream bounds messages
};

bool IsAddressLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

support::Error ErrorOf(const error_code& ec, bool timedOut) {
  if (timedOut) return support::Error::FromCode(error_code(beast::error::timeout));
  return support::Error::FromCode(ec);
}

// Name lookup under the dial's deadline: the resolver is cancelled when the deadline passes.
asio::awaitable<support::Result<tcp::resolver::results_type>> Resolve(asio::any_io_executor executor,
                                                                       const ServerUrl& url,
                                                                       std::chrono::steady_clock::time_point deadline) {
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([resolver, timedOut](const error_code& ec) {
    if (ec) return;
    *timedOut = true;
    resolver->cancel();
  });
  auto [ec, results] = co_await resolver->async_resolve(url.host, url.service, kAwait);
  timer.cancel();
  if (ec || *timedOut) co_return ErrorOf(ec, *timedOut);
  co_return results;
}

void Configure(WebSocket& ws, const DialOptions& options) {
  // Nothing of ours in the upgrade request: no User-Agent, no origin, cookie, subprotocol or
  // extension.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  ws.read_message_max(options.maxMessageBytes);
  ws.auto_fragment(true);
  ws.write_buffer_bytes(4096);  // frames of text messages: at most 4096 payload bytes
}

// After the upgrade: no time-out on reads or writes of data; the close reply to a server's close
// frame (and the wait for its end of the TCP connection) is bounded by one second.
void AfterUpgrade(WebSocket& ws) {
  ws.next_layer().ExpiresNever();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(1);
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
}

asio::awaitable<support::Error> Upgrade(WebSocket& ws, const ServerUrl& url) {
  auto [ec] = co_await ws.async_handshake(url.authority, url.target, kAwait);
  if (!ec) co_return support::Error();
  if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category())
    co_return support::Error::FromCode(ec, "websocket: bad handshake");
  co_return support::Error::FromCode(ec);
}

// TCP under the dial's deadline, which still runs through the TLS handshake (wss) and the upgrade.
asio::awaitable<support::Result<beast::tcp_stream>> ConnectTcp(asio::any_io_executor executor,
                                                              const tcp::resolver::results_type& endpoints,
                                                              std::chrono::steady_clock::time_point deadline) {
  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, kAwait);
  (void)endpoint;
  if (ec) co_return support::Error::FromCode(ec);
  // Answers go out as small WebSocket messages, each one that must leave at once (ws and wss
  // alike: TLS records are written on this socket too).
  (void)support::SetNoDelay(stream.socket());
  co_return std::move(stream);
}

// SNI carries names only; an address literal is still checked against the certificate.
asio::awaitable<support::Result<support::AnyStream>> SecureTcp(beast::tcp_stream tcpStream, ssl::context& tls,
                                                               const ServerUrl& url) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), tls);
  if (!IsAddressLiteral(url.host) && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    co_return support::Error("tls: cannot set server name " + url.host);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  if (ec) co_return support::Error::FromCode(ec);
  co_return support::AnyStream::Tls(std::move(stream));
}

}  // namespace

asio::awaitable<support::Result<std::shared_ptr<Connection>>> Dial(asio::any_io_executor executor, ServerUrl url,
                                                                  DialOptions options) {
  if (support::Error bad = CheckDialTarget(url)) co_return bad;
  const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;

  auto endpoints = co_await Resolve(executor, url, deadline);
  if (!endpoints) co_return endpoints.error();
  auto tcpStream = co_await ConnectTcp(executor, *endpoints, deadline);
  if (!tcpStream) co_return tcpStream.error();

  std::shared_ptr<ssl::context> tls;
  std::optional<support::AnyStream> stream;
  if (!url.Secure()) {
    stream.emplace(support::AnyStream::Plain(std::move(tcpStream).value()));
  } else {
    // The system's trust anchors; the certificate must be valid for the host the URL names.
    support::TlsClientOptions tlsOptions;
    tlsOptions.verify = !options.insecure;
    tlsOptions.hostName = url.host;
    auto context = support::MakeTlsClientContext(tlsOptions);
    if (!context) co_return context.error();
    tls = std::move(context).value();
    auto secured = co_await SecureTcp(std::move(tcpStream).value(), *tls, url);
    if (!secured) co_return secured.error();
    stream.emplace(std::move(secured).value());
  }
  auto conn = std::make_shared<WsConnection>(executor, std::move(tls), std::move(*stream));
  Configure(conn->Ws(), options);
  if (support::Error err = co_await Upgrade(conn->Ws(), url)) co_return err;
  AfterUpgrade(conn->Ws());
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace client::tunnel
