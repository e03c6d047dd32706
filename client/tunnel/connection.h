#pragma once
// One WebSocket connection to the relay, plain or over TLS, and its dialler.
//
// Reads: one reader at a time (the lifetime's read loop). Writes: every message goes through
// Send, which queues it; one writer task per connection drains the queue, so each message is
// written whole before the next one starts and messages leave in the order they were queued.
// The control replies that the WebSocket layer writes while reading (pong, close) may fall
// between the frames of a data message being written.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "client/tunnel/server_url.h"
#include "common/messages.h"
#include "support/error.h"

namespace client::tunnel {

struct DialOptions {
  bool insecure = false;  // skip the certificate check of wss
  // Covers name lookup, TCP connect, TLS handshake and the upgrade together.
  std::chrono::milliseconds handshakeTimeout{10000};
  std::uint64_t maxMessageBytes = std::uint64_t{256} << 20;  // beyond it: close code 1009
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next whole data message (text or binary). Its bytes stay readable through
  // message() until the next ReadMessage or releaseMessage.
  virtual boost::asio::awaitable<support::Error> ReadMessage() = 0;
  virtual std::string_view message() const = 0;
  // Whether the last message read was a binary one.
  virtual bool MessageIsBinary() const = 0;
  // Drops the bytes of the last message, giving back the memory of an unusually large one.
  virtual void ReleaseMessage() = 0;

  // A deadline for the reads that follow (the network connection is closed when it passes);
  // clearReadDeadline removes it again.
  virtual void SetReadDeadline(std::chrono::milliseconds after) = 0;
  virtual void ClearReadDeadline() = 0;

  // Queues one text message. Never waits; write failures are ignored. Once the connection is
  // closed, or a write has failed, messages are dropped.
  void Send(std::string text) { Send(common::SplitText{std::move(text), nullptr, {}}); }
  // The same for a message given as head, body and tail: the body is Base64-encoded a piece at a
  // time as the message is written, so the encoded body never exists whole in memory.
  void Send(common::SplitText message);

  // Queues one binary message and completes once it has been written (or dropped): the caller
  // keeps `bytes` alive until then, and a producer that awaits each message is held to the
  // connection's pace. Fails when the message could not be written.
  boost::asio::awaitable<support::Error> SendBinary(std::string_view bytes);

  // Closes the network connection without a WebSocket close frame; pending reads and writes
  // complete with an error. Idempotent.
  void Close();
  bool Closed() const noexcept { return closed_; }

  // How many messages wait in the queue (the one being written not included).
  std::size_t Queued() const noexcept { return queue_.size(); }

 protected:
  explicit Connection(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Writes one piece of the current text message; `last` ends the message.
  virtual boost::asio::awaitable<boost::system::error_code> WritePart(std::string_view text, bool last) = 0;
  // Writes one whole binary message.
  virtual boost::asio::awaitable<boost::system::error_code> WriteBinary(std::string_view bytes) = 0;
  virtual void CloseSocket() noexcept = 0;

 private:
  // A queued binary message's end, told to the one who waits for it.
  struct Completion;
  struct OutgoingMessage {
    common::SplitText text;
    std::string_view binary;  // with `done`: a binary message
    std::shared_ptr<Completion> done;
  };

  void Enqueue(OutgoingMessage item);
  static boost::asio::awaitable<void> Drain(std::shared_ptr<Connection> self);
  boost::asio::awaitable<boost::system::error_code> WriteMessage(const OutgoingMessage& message);

  boost::asio::any_io_executor executor_;
  std::deque<OutgoingMessage> queue_;
  bool writing_ = false;  // a drain task is running; it is the only writer
  bool closed_ = false;   // closed by us, or a write failed: nothing more is written
};

// Dials url (ws or wss) and completes the upgrade. The error carries the network layer's own
// text, or "websocket: bad handshake" when the server answered the upgrade without accepting it.
boost::asio::awaitable<support::Result<std::shared_ptr<Connection>>> Dial(boost::asio::any_io_executor executor,
                                                                         ServerUrl url, DialOptions options);

}  // namespace client::tunnel
