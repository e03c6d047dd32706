#pragma once
// A byte stream whose transport, TCP or TLS over TCP, is chosen at run time. Protocol code
// written against it (Beast's HTTP and WebSocket operations) is compiled once instead of once per
// transport and once more per layer below it; each read or write costs one virtual call and one
// small, recycled allocation for its handler.
//
// Deadlines are beast::tcp_stream's: an operation still running when the deadline passes ends
// with beast::error::timeout, and the socket is closed.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

namespace support {

// A completion handler of any type, whose executor stays an any_io_executor: Beast posts
// completions through a handler's executor, which needs blocking.never, which Boost 1.81's
// any_completion_executor (the executor of a bare any_completion_handler) does not offer.
template <class Signature>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using allocator_type = typename boost::asio::any_completion_handler<Signature>::allocator_type;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

 private:
  executor_type executor_;
  boost::asio::any_completion_handler<Signature> handler_;
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TransferHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = ErasedHandler<void(boost::system::error_code)>;

  // The first pieces of a buffer sequence, as one concrete type. A read or write of "some"
  // bytes may use fewer than all of a sequence's pieces, so the rest are left for the next call.
  template <class Buffer>
  struct Pieces {
    static constexpr std::size_t kMax = 16;
    std::array<Buffer, kMax> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };
  using MutablePieces = Pieces<boost::asio::mutable_buffer>;
  using ConstPieces = Pieces<boost::asio::const_buffer>;

  // The concrete stream underneath.
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual void ReadSome(const MutablePieces& buffers, TransferHandler handler) = 0;
    virtual void WriteSome(const ConstPieces& buffers, TransferHandler handler) = 0;
    virtual void Shutdown(DoneHandler handler) = 0;
    virtual void Teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    virtual boost::beast::tcp_stream& Tcp() = 0;
    virtual bool Secure() const = 0;
  };

  static AnyStream Plain(boost::beast::tcp_stream stream);
  // A TLS stream, usually after its handshake.
  static AnyStream Tls(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() noexcept { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [transport = transport_.get(), executor = executor_](auto handler, const MutablePieces& pieces) {
          transport->ReadSome(pieces, TransferHandler(std::move(handler), executor));
        },
        token, Take<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [transport = transport_.get(), executor = executor_](auto handler, const ConstPieces& pieces) {
          transport->WriteSome(pieces, TransferHandler(std::move(handler), executor));
        },
        token, Take<boost::asio::const_buffer>(buffers));
  }

  // TLS: sends close_notify and waits for the peer's. TCP: shuts the sending side down at once.
  template <class Token>
  auto AsyncShutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [transport = transport_.get(), executor = executor_](auto handler) {
          transport->Shutdown(DoneHandler(std::move(handler), executor));
        },
        token);
  }

  // The end of a WebSocket connection after its closing handshake (see async_teardown below).
  template <class Token>
  auto AsyncTeardown(boost::beast::role_type role, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [transport = transport_.get(), executor = executor_, role](auto handler) {
          transport->Teardown(role, DoneHandler(std::move(handler), executor));
        },
        token);
  }

  void ExpiresAfter(std::chrono::steady_clock::duration after) { transport_->Tcp().expires_after(after); }
  void ExpiresAt(std::chrono::steady_clock::time_point at) { transport_->Tcp().expires_at(at); }
  void ExpiresNever() { transport_->Tcp().expires_never(); }
  boost::asio::ip::tcp::socket& Socket() { return transport_->Tcp().socket(); }
  // Closes the socket: operations in flight end with operation_aborted.
  void Close() { transport_->Tcp().close(); }
  bool Secure() const { return transport_->Secure(); }

 private:
  AnyStream(executor_type executor, std::unique_ptr<Transport> transport)
      : executor_(std::move(executor)), transport_(std::move(transport)) {}

  template <class Buffer, class Sequence>
  static Pieces<Buffer> Take(const Sequence& buffers) {
    Pieces<Buffer> pieces;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && pieces.count < pieces.kMax; ++it) {
      const Buffer piece(*it);
      if (piece.size() > 0) pieces.items[pieces.count++] = piece;
    }
    return pieces;
  }

  executor_type executor_;
  std::unique_ptr<Transport> transport_;
};

// Both found by Beast's WebSocket stream through argument-dependent lookup: the end of the
// connection after a closing handshake, and the close when a handshake times out.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
  stream.AsyncTeardown(role, std::forward<TeardownHandler>(handler));
}

inline void beast_close_socket(AnyStream& stream) { stream.Close(); }

}  // namespace support
