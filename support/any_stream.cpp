/*
 * Puts plain TCP and TLS streams behind the one virtual interface that AnyStream calls. Plain and
 * Tls move a concrete stream into a heap-allocated TransportOf, and each later operation reaches
 * it through that object with an already erased handler. Only shutdown needs a branch of its own
 * per transport.
 */
#include "support/any_stream.h"

#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The one place the operations of each concrete stream are instantiated.
template <class Stream>
class TransportOf final : public AnyStream::Transport {
 public:
  explicit TransportOf(Stream stream) : stream_(std::move(stream)) {}

  void ReadSome(const AnyStream::MutablePieces& buffers, AnyStream::TransferHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }

  void WriteSome(const AnyStream::ConstPieces& buffers, AnyStream::TransferHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

  void Shutdown(AnyStream::DoneHandler handler) override {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_shutdown(std::move(handler));
    } else {
      boost::system::error_code ec;
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      // The TCP shutdown has already finished here, so its result is posted: the handler must not
      // run inside the call that started the operation.
      asio::post(stream_.get_executor(), asio::append(std::move(handler), ec));
    }
  }

  void Teardown(beast::role_type role, AnyStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

  // For TLS this is the TCP layer underneath, so deadlines and closing work alike on both
  // transports.
  beast::tcp_stream& Tcp() override { return beast::get_lowest_layer(stream_); }
  bool Secure() const override { return std::is_same_v<Stream, TlsStream>; }

 private:
  Stream stream_;
};

}  // namespace

AnyStream AnyStream::Plain(beast::tcp_stream stream) {
  // Taken before the stream is moved from. Moving the AnyStream later leaves the transport at its
  // address, which started operations hold as a plain pointer.
  auto executor = stream.get_executor();
  return AnyStream(std::move(executor), std::make_unique<TransportOf<beast::tcp_stream>>(std::move(stream)));
}

AnyStream AnyStream::Tls(TlsStream stream) {
  auto executor = stream.get_executor();
  return AnyStream(std::move(executor), std::make_unique<TransportOf<TlsStream>>(std::move(stream)));
}

}  // namespace support
