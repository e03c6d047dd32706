/*
 * Runs an HTTP/2 server session over the tunnel's WebSocket. The session pulls bytes through Read,
 * which passes binary messages on and deals with text messages itself in between, and sends
 * through Write. ServeMultiplexed waits for the session to end and builds its result from the read
 * error the transport kept.
 */
#include "client/tunnel/multiplexed.h"

#include <utility>

#include "client/local/http2_session.h"

namespace client::tunnel {

namespace asio = boost::asio;

namespace {

// The connection as the HTTP/2 server's byte transport.
class TunnelTransport final : public local::Http2Transport {
 public:
  TunnelTransport(std::shared_ptr<Connection> conn, std::function<void(common::RequestPayload)> onJsonRequest,
                  std::function<void()> onSwitched)
      : conn_(std::move(conn)), onJsonRequest_(std::move(onJsonRequest)), onSwitched_(std::move(onSwitched)) {}

  asio::awaitable<support::Result<std::string_view>> Read() override {
    for (;;) {
      if (support::Error err = co_await conn_->ReadMessage()) {
        readError_ = err;
        co_return err;
      }
      // The view points into the connection's read buffer, so its bytes last only until the next
      // Read.
      if (conn_->MessageIsBinary()) co_return conn_->message();
      const common::MessageView message = common::DecodeView(conn_->message()).message;
      common::RequestPayload request;
      const bool usable = message.type == common::kTypeRequest && !common::DecodePayload(message.payload, request);
      // Decoding has to come before this release, because message is a view of the buffer. The
      // loop then reads on, whether or not the request was usable.
      conn_->ReleaseMessage();
      if (usable) onJsonRequest_(std::move(request));
    }
  }

  asio::awaitable<support::Error> Write(std::string_view bytes) override {
    support::Error err = co_await conn_->SendBinary(bytes);
    // The exchange empties the callback before it runs, so later writes skip it; a failed write
    // leaves it in place.
    if (!err && onSwitched_) std::exchange(onSwitched_, nullptr)();
    co_return err;
  }

  void Close() override { conn_->Close(); }

  const support::Error& ReadError() const noexcept { return readError_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::function<void(common::RequestPayload)> onJsonRequest_;
  std::function<void()> onSwitched_;
  support::Error readError_;
};

}  // namespace

asio::awaitable<support::Error> ServeMultiplexed(asio::any_io_executor executor, std::shared_ptr<Connection> conn,
                                                 std::shared_ptr<forwarder::Proxy> proxy,
                                                 std::function<void(common::RequestPayload)> onJsonRequest,
                                                 std::function<void()> onSwitched) {
  // Held here as well as passed on, so that the saved read error can be asked for after the
  // session returns.
  auto transport = std::make_shared<TunnelTransport>(conn, std::move(onJsonRequest), std::move(onSwitched));
  local::ConnectionContext context{std::move(proxy), {}, true};
  co_await local::ServeHttp2(std::move(executor), transport, std::move(context));
  // The session ends on a read failure, or on a protocol error of the relay's.
  if (transport->ReadError()) co_return support::Error::Wrap("read: ", transport->ReadError());
  co_return support::Error("read: the relay broke the multiplexed protocol");
}

}  // namespace client::tunnel
