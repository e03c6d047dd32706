// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tests/tunnel/test_relay.h"

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>

#include "support/any_stream.h"
#include "support/completion_tokens.h"

namespace tunnel_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// WebSocket and HTTP over either transport, compiled once.
using support::AnyStream;

namespace {
using support::kAwait;

support::Error Fail(const error_code& ec) { return support::Error::FromCode(ec); }

// Each character is taken as unsigned char because std::tolower is undefined for negative values,
// which bytes above 0x7f can be where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

// ---- peers ---------------------------------------------------------------------------------

struct RelayPeer::Impl {
  virtual ~Impl() = default;
  // Filled in by TestRelay::Accept and Upgrade before the peer is handed to the test, and only
  // read afterwards.
  UpgradeRequest request;
  std::vector<std::string> pongs;
  std::optional<int> closeCode;
  virtual asio::awaitable<support::Result<std::string>> Read() = 0;
  virtual asio::awaitable<support::Error> Write(std::string text, bool binary) = 0;
  virtual asio::awaitable<support::Result<std::optional<int>>> CloseWith(int code) = 0;
  virtual asio::awaitable<support::Error> Ping(std::string data) = 0;
  virtual asio::awaitable<support::Result<std::pair<std::vector<Frame>, std::string>>> ReadRawMessage() = 0;
  virtual void Drop() = 0;
};

namespace {

// The WebSocket side of a peer. The control callback captures this, so the object must stay at one
// address; Accept creates it on the heap and passes on only the pointer.
struct PeerImpl final : RelayPeer::Impl {
  explicit PeerImpl(AnyStream stream) : ws(std::move(stream)) {
    // Beast runs this callback from inside its own read processing, so pongs and close codes are
    // recorded only while a WebSocket operation is reading. Frames taken by ReadRawMessage never
    // reach it.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
      if (kind == websocket::frame_type::close) closeCode = ws.reason().code;
    });
    ws.read_message_max(0);  // the relay reads whatever the client sends
  }

  // The false argument leaves out permessage-deflate, so messages cross the wire uncompressed and
  // ReadRawMessage can return their text after unmasking alone.
  websocket::stream<AnyStream, false> ws;
  beast::flat_buffer buffer;

  asio::awaitable<support::Result<std::string>> Read() override {
    // async_read appends to the buffer, so without this the previous message would be returned
    // again in front of the new one.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    (void)n;
    if (ec) co_return Fail(ec);
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<support::Error> Write(std::string text, bool binary) override {
    // The text or binary mode stays set on the stream, so it is chosen again for every message.
    // The text is taken by value because asio::buffer only points at it, and the coroutine frame
    // keeps it alive until the write is done.
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
    (void)n;
    co_return ec ? Fail(ec) : support::Error();
  }

  asio::awaitable<support::Result<std::optional<int>>> CloseWith(int code) override {
    // Completes only once the client's own close frame has arrived, so reason() below holds what
    // the client sent, not the code given here.
    auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), kAwait);
    if (ec) co_return Fail(ec);
    const auto echoed = ws.reason().code;
    co_return echoed == websocket::close_code::none ? std::optional<int>() : std::optional<int>(echoed);
  }

  asio::awaitable<support::Error> Ping(std::string data) override {
    // Returns when the ping is written, without waiting for the pong. The data must fit the 125
    // bytes a control frame may carry, and it ends at its first NUL because it is passed as a C
    // string.
    auto [ec] = co_await ws.async_ping(websocket::ping_data(data.c_str()), kAwait);
    co_return ec ? Fail(ec) : support::Error();
  }

  // Parses frames by hand from the stream beneath the WebSocket layer, since Beast hides frame
  // boundaries and masking. It sees only bytes Beast has not already buffered, and it answers no
  // control frames. It returns at the data frame with FIN set; a read error at any point discards
  // what was collected.
  asio::awaitable<support::Result<std::pair<std::vector<Frame>, std::string>>> ReadRawMessage() override {
    auto& sock = ws.next_layer();
    if (sock.Secure()) {
      co_return support::Error("raw frames are read on plain connections only");
    } else {
      std::vector<Frame> frames;
      std::string payload;
      for (;;) {
        // The first byte holds FIN in its top bit and the opcode in its low four; the second holds
        // the mask bit and a 7-bit length.
        unsigned char head[2];
        if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), kAwait); ec) co_return Fail(ec);
        Frame frame;
        frame.fin = head[0] & 0x80;
        frame.opcode = head[0] & 0x0f;
        frame.masked = head[1] & 0x80;
        std::uint64_t size = head[1] & 0x7f;
        if (size >= 126) {
          unsigned char ext[8];
          // A length of 126 means the real size follows in 2 bytes, 127 means 8 bytes, most
          // significant first. A 4096-byte frame sends 126, then 0x10 0x00, and the loop computes
          // (0x10 << 8) | 0 = 4096.
          const std::size_t extSize = size == 126 ? 2 : 8;
          if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(ext, extSize), kAwait); ec) co_return Fail(ec);
          size = 0;
          for (std::size_t i = 0; i < extSize; ++i) size = (size << 8) | ext[i];
        }
        unsigned char key[4] = {0, 0, 0, 0};
        if (frame.masked) {
          // The key is on the wire only when the mask bit is set, between the length and the
          // payload. Reading it for an unmasked frame would swallow four bytes of data.
          if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(key), kAwait); ec) co_return Fail(ec);
        }
        std::string data(size, '\0');
        if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(data), kAwait); ec) co_return Fail(ec);
        // The four key bytes repeat over the payload, starting anew with each frame: byte 5 is
        // combined with key[1].
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
        frame.payloadSize = size;
        frames.push_back(frame);
        // Its entry stays in the frame list, but its bytes are not part of the message. Control
        // frames always have FIN set, so without this the message would seem to end here.
        if (frame.opcode >= 8) continue;  // a control frame between data frames
        payload += data;
        if (frame.fin) co_return std::make_pair(std::move(frames), std::move(payload));
      }
    }
  }

  void Drop() override {
    error_code ignored;
    // Ends both directions at TCP level, so the client sees the connection go away without a
    // closing handshake. The error is dropped because the client may have disconnected first.
    ws.next_layer().Socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().Close();
  }
};

}  // namespace

RelayPeer::RelayPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header, because unique_ptr needs the complete Impl to delete
// it.
RelayPeer::~RelayPeer() = default;
const UpgradeRequest& RelayPeer::Request() const { return impl_->request; }
asio::awaitable<support::Result<std::string>> RelayPeer::Read() { return impl_->Read(); }
asio::awaitable<support::Error> RelayPeer::Write(std::string text, bool binary) {
  return impl_->Write(std::move(text), binary);
}
asio::awaitable<support::Result<std::optional<int>>> RelayPeer::CloseWith(int code) { return impl_->CloseWith(code); }
asio::awaitable<support::Error> RelayPeer::Ping(std::string data) { return impl_->Ping(std::move(data)); }
const std::vector<std::string>& RelayPeer::Pongs() const { return impl_->pongs; }
asio::awaitable<support::Result<std::pair<std::vector<Frame>, std::string>>> RelayPeer::ReadRawMessage() {
  return impl_->ReadRawMessage();
}
void RelayPeer::Drop() { impl_->Drop(); }
std::optional<int> RelayPeer::CloseCodeReceived() const { return impl_->closeCode; }

struct RawPeer::Impl {
  virtual ~Impl() = default;
  // Kept between calls, since a read may bring in more bytes than the head it was looking for.
  asio::streambuf input;
  virtual asio::awaitable<support::Result<std::string>> ReadHead() = 0;
  virtual asio::awaitable<support::Error> WriteRaw(std::string bytes) = 0;
  virtual void Drop() = 0;
};

namespace {

struct RawImpl final : RawPeer::Impl {
  explicit RawImpl(AnyStream s) : stream(std::move(s)) {}
  AnyStream stream;

  asio::awaitable<support::Result<std::string>> ReadHead() override {
    // async_read_until may read beyond the blank line, but n counts only up to and including it.
    // Just those n bytes are copied and consumed; the rest waits for the next ReadHead.
    auto [ec, n] = co_await asio::async_read_until(stream, input, "\r\n\r\n", kAwait);
    if (ec) co_return Fail(ec);
    std::string head(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + n);
    input.consume(n);
    co_return head;
  }
  asio::awaitable<support::Error> WriteRaw(std::string bytes) override {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
    (void)n;
    co_return ec ? Fail(ec) : support::Error();
  }
  void Drop() override {
    error_code ignored;
    stream.Socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.Close();
  }
};

}  // namespace

RawPeer::RawPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawPeer::~RawPeer() = default;
asio::awaitable<support::Result<std::string>> RawPeer::ReadHead() { return impl_->ReadHead(); }
asio::awaitable<support::Error> RawPeer::WriteRaw(std::string bytes) { return impl_->WriteRaw(std::move(bytes)); }
void RawPeer::Drop() { impl_->Drop(); }

// ---- the relay -----------------------------------------------------------------------------

struct TestRelay::Impl {
  // The socket is already listening when the constructor returns, so a client can connect before
  // the test calls Accept. These calls take no error_code and throw on failure, for example when
  // the port is taken.
  Impl(asio::io_context& io, std::optional<TlsIdentity> identity, std::uint16_t port) : io(io), acceptor(io) {
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(local.protocol());
    // Lets a test listen again on a port whose earlier connections are still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    if (identity) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(identity->certPem));
      tls->use_private_key(asio::buffer(identity->keyPem), ssl::context::pem);
    }
  }
  asio::io_context& io;
  tcp::acceptor acceptor;
  // Null for a plain relay; Secure decides by this pointer whether to run a handshake.
  std::unique_ptr<ssl::context> tls;

  // The accepted connection, after the TLS handshake when the relay speaks TLS; the name the
  // client asked for in its handshake goes to `serverName`.
  asio::awaitable<support::Result<AnyStream>> Secure(tcp::socket socket, std::string* serverName) {
    if (!tls) co_return AnyStream::Plain(beast::tcp_stream(std::move(socket)));
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return Fail(ec);
    // The name belongs to the TLS session and is null when the client sent none, so it is copied
    // out before the stream is moved. AcceptRaw passes a null serverName because it has no use for
    // it.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
      if (serverName) *serverName = name;
    co_return AnyStream::Tls(std::move(stream));
  }

  // Reads the HTTP request itself instead of leaving that to async_accept, so that method, target
  // and headers can be recorded for the test. The parsed request is then given to async_accept,
  // which checks it and sends the reply.
  asio::awaitable<support::Error> Upgrade(PeerImpl& peer) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(peer.ws.next_layer(), buffer, req, kAwait);
    (void)n;
    if (ec) co_return Fail(ec);
    peer.request.method = std::string(req.method_string());
    peer.request.target = std::string(req.target());
    // The multimap keeps repeated headers as separate entries, and lower-cased names let a test
    // look them up with one spelling.
    for (const auto& field : req) peer.request.headers.emplace(Lower(std::string(field.name_string())), field.value());
    auto [acceptEc] = co_await peer.ws.async_accept(req, kAwait);
    if (acceptEc) co_return Fail(acceptEc);
    co_return support::Error();
  }
};

// port_ is read from the bound acceptor, which gives the real number when 0 was requested. This
// relies on impl_ being declared before port_, and the stored copy keeps Port() working after
// Close().
TestRelay::TestRelay(asio::io_context& io, std::optional<TlsIdentity> tls, std::uint16_t port)
    : impl_(std::make_unique<Impl>(io, std::move(tls), port)), port_(impl_->acceptor.local_endpoint().port()) {}
TestRelay::~TestRelay() = default;
std::uint16_t TestRelay::Port() const { return port_; }
// Only the acceptor is closed: a pending Accept ends with an error, while peers already accepted
// own their streams and stay connected.
void TestRelay::Close() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

// Takes one connection through TCP accept, optional TLS and upgrade. A failure at any step is
// returned as the error, and that connection is closed as its objects go out of scope.
asio::awaitable<support::Result<std::shared_ptr<RelayPeer>>> TestRelay::Accept() {
  auto [ec, socket] = co_await impl_->acceptor.async_accept(kAwait);
  if (ec) co_return Fail(ec);
  std::string serverName;
  auto stream = co_await impl_->Secure(std::move(socket), &serverName);
  if (!stream) co_return stream.error();
  auto peer = std::make_unique<PeerImpl>(std::move(stream).value());
  peer->request.serverName = std::move(serverName);
  if (support::Error err = co_await impl_->Upgrade(*peer)) co_return err;
  co_return std::make_shared<RelayPeer>(std::move(peer));
}

// Shares the TCP and TLS steps with Accept but stops before any HTTP is read, so the first
// ReadHead sees the client's upgrade request untouched.
asio::awaitable<support::Result<std::shared_ptr<RawPeer>>> TestRelay::AcceptRaw() {
  auto [ec, socket] = co_await impl_->acceptor.async_accept(kAwait);
  if (ec) co_return Fail(ec);
  auto stream = co_await impl_->Secure(std::move(socket), nullptr);
  if (!stream) co_return stream.error();
  co_return std::make_shared<RawPeer>(std::make_unique<RawImpl>(std::move(stream).value()));
}

}  // namespace tunnel_test
