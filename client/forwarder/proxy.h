#pragma once
// The forwarder: one request in, one outcome out. Every failure is an outcome with status 502,
// never an error value. Open streams both bodies; Forward is the whole-body form on top of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/forwarder/visitor_scheme.h"
#include "common/value_types.h"

namespace boost::asio { class io_context; }
namespace routing { class Table; }
namespace support { class BytePipe; }

namespace client::forwarder {

struct ForwardRequest {
  std::string method;
  std::string path;        // request target as received: path and optional query
  common::Headers headers; // read, never changed
  common::Body body;       // read, never changed; null when the caller had none
  std::string remote;      // the client's IP address
  std::string host;        // the host the client asked for (sent as X-Forwarded-Host); may be empty
  VisitorScheme scheme = VisitorScheme::kHttps;  // sent as X-Forwarded-Proto
};

// The limit of a body held whole (Forward) and of each body an inspector event carries.
inline constexpr std::size_t kMaxHeldBody = 52428800;

// How far an answer is read ahead of its consumer unless the caller says otherwise: room for a
// few large reads, so one fast download is never held back by its pipe.
inline constexpr std::size_t kDefaultReadAhead = 256 * 1024;

struct StreamRequest {
  std::string method;
  std::string path;         // request target as received: path and optional query
  common::Headers headers;  // read, never changed
  std::string remote;       // the client's IP address
  std::string host;         // the host the client asked for (X-Forwarded-Host); may be empty
  VisitorScheme scheme = VisitorScheme::kHttps;  // how the visitor reached us (X-Forwarded-Proto)
  // The request body as it arrives; null: none. `bodyLength` is its exact length when the client
  // announced one, else the body is sent chunked. A pipe that ends short of that length, or is
  // aborted, breaks the upstream exchange instead of passing as complete.
  std::shared_ptr<support::BytePipe> body;
  std::optional<std::uint64_t> bodyLength;
  // A protocol switch (WebSocket): the request goes out with "Connection: Upgrade" and the
  // Upgrade header of `headers`, and no body. When the upstream answers 101, `body` carries the
  // client's bytes to the upstream and the response's `stream` the upstream's bytes back, until
  // either side ends; any other answer is an ordinary response and `body` is cancelled.
  bool upgrade = false;
  // The most bytes of the answer read from the upstream ahead of the consumer. Many exchanges
  // sharing one slow client connection (HTTP/2 streams) each hold up to this much.
  std::size_t readAhead = kDefaultReadAhead;
};

struct StreamResponse {
  std::int64_t status = 0;
  common::Headers headers;  // the upstream's (names canonical); null for a 502 made here
  std::string target;       // the rule's Target, or "—" when no rule matched
  std::int64_t durationMs = 0;  // until the response head arrived
  // Exactly one of the two holds the body: `body` when it is known whole (the 502s made here),
  // `stream` while it arrives. A stream that ends Aborted was cut short by the upstream and
  // must not reach the client as a complete message. A consumer that goes away cancels it,
  // which ends the upstream exchange.
  common::Body body;
  std::shared_ptr<support::BytePipe> stream;
  // The exact length of the streamed body when the upstream announced it and it is passed on
  // as sent (not decoded); the client's framing may then carry it as Content-Length.
  std::optional<std::uint64_t> length;
};

// Forward's outcome: the whole body, at most kMaxHeldBody bytes. A larger body, one the upstream
// cut short, or one unfinished when the deadline passes gives 502 with an "upstream: " body.
struct ForwardResult {
  std::int64_t status = 0;
  common::Headers headers;  // null for every 502 made by the forwarder itself
  common::Body body;        // never null
  std::string target;       // the rule's Target, or "—" when no rule matched
  std::int64_t durationMs = 0;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Both are safe to call from many coroutines at once on the loop that made the Proxy.
  virtual boost::asio::awaitable<ForwardResult> Forward(ForwardRequest request) = 0;
  // Returns when the response head has arrived (or the exchange failed before it). The deadline
  // covers connecting and waiting for the head; the body then flows while both sides keep the
  // exchange open.
  virtual boost::asio::awaitable<StreamResponse> Open(StreamRequest request) = 0;
};

// The one forwarder of the process. The table is copied and read-only afterwards. No inspector
// events are made (see ProxyOptions::publish).
std::shared_ptr<Proxy> NewProxy(boost::asio::io_context& io, const routing::Table& table, bool insecure);

}  // namespace client::forwarder
