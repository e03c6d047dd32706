#pragma once
// Upstreams for the streaming tests, each on 127.0.0.1 (port 0, read back) with one blocking
// thread per connection, so a test can write a body piece by piece, read an upload as it
// arrives, hold a response open until the client has seen part of it, or talk WebSocket.
//
// StreamUpstream: plain HTTP/1.1, one exchange per connection (handlers answer with
// "Connection: close" or close-delimited bodies).
// EchoSocketUpstream: WebSocket; echoes every message, and can start the closing handshake.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// One request on its connection, used from the handler's own thread only.
class StreamExchange {
 public:
  virtual ~StreamExchange() = default;
  virtual const std::string& Method() const = 0;
  virtual const std::string& Target() const = 0;
  // The first value of the header (any case), or "" when absent.
  virtual std::string Header(std::string_view name) const = 0;
  // Reads the request body (Content-Length or chunked) and hands on each piece as it arrives;
  // false when the connection broke before the body's end.
  virtual bool ReadBody(const std::function<void(std::string_view)>& piece) = 0;
  // Writes the bytes as given; false once the connection has failed.
  virtual bool Write(std::string_view bytes) = 0;
  // Blocks until the peer ends the connection, dropping whatever else it sends.
  virtual void AwaitClose() = 0;
};

using StreamHandler = std::function<void(StreamExchange&)>;

class StreamUpstream {
 public:
  explicit StreamUpstream(StreamHandler handler);
  ~StreamUpstream();
  StreamUpstream(const StreamUpstream&) = delete;
  StreamUpstream& operator=(const StreamUpstream&) = delete;

  std::uint16_t Port() const;
  // Ends every connection and joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How one WebSocket connection of the echo upstream ended.
struct SocketEnding {
  std::string target;                  // the handshake's request target
  bool clientStartedClose = false;     // a close frame came from the client first
  std::uint16_t clientCode = 0;        // its close code
  bool upstreamCloseAnswered = false;  // the upstream's own close was answered by the client
  std::size_t messages = 0;            // messages echoed
};

// Echoes every message as it came (text or binary, 64 MiB at most). A handshake for
// "/upstream-closes" is answered, one message echoed, then the upstream closes with 1001
// "done"; a handshake for "/refuse" is answered with an ordinary 403.
class EchoSocketUpstream {
 public:
  EchoSocketUpstream();
  ~EchoSocketUpstream();
  EchoSocketUpstream(const EchoSocketUpstream&) = delete;
  EchoSocketUpstream& operator=(const EchoSocketUpstream&) = delete;

  std::uint16_t Port() const;
  // Waits until `count` connections have ended; their endings in order, or nothing on timeout.
  std::optional<std::vector<SocketEnding>> WaitEndings(std::size_t count, std::chrono::milliseconds timeout);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testutil
