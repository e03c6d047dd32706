#pragma once
// A blocking HTTP/1.1 upstream for the streaming tests: one thread per connection on 127.0.0.1
// (port 0, read back), so a handler can write a body piece by piece, read an upload as it
// arrives, hold a response open, or switch to WebSocket and echo. Every exchange ends its
// connection; handlers therefore answer with "Connection: close".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace h2test {

struct WebSocketOptions {
  bool deflate = false;  // accept permessage-deflate when the client offers it
};

// One request on its connection. Used only from the handler's own thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual std::string Method() const = 0;
  virtual std::string Target() const = 0;
  // The first value of the header (any case), or "" when absent.
  virtual std::string Header(std::string_view name) const = 0;
  // Reads the request body as it arrives; false when the connection failed before its end.
  virtual bool ReadBody(const std::function<void(std::string_view)>& sink) = 0;
  // Raw bytes to the client; false once the connection has failed.
  virtual bool Write(std::string_view bytes) = 0;
  // One chunk of a chunked body; an empty piece writes the last chunk.
  bool WriteChunk(std::string_view piece);
  // Accepts the upgrade and echoes every message until either side closes. A text message
  // "close-please" makes this side close (code 1000) instead of echoing.
  virtual void ServeWebSocketEcho(const WebSocketOptions& options) = 0;
};

using ExchangeHandler = std::function<void(Exchange&)>;

class StreamingUpstream {
 public:
  explicit StreamingUpstream(ExchangeHandler handler);
  ~StreamingUpstream();
  StreamingUpstream(const StreamingUpstream&) = delete;
  StreamingUpstream& operator=(const StreamingUpstream&) = delete;

  std::uint16_t Port() const;
  // Closes the listener and every connection, then joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace h2test
