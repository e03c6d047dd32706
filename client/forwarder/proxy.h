#pragma once
// The forwarder: one request in, one outcome out. Every failure is an outcome with status 502,
// never an error value.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/shared_types.h"

namespace boost::asio { class io_context; }
namespace routing { class Table; }

namespace client::forwarder {

struct ForwardRequest {
  std::string method;
  std::string path;        // request target as received: path and optional query
  common::Headers headers; // read, never changed
  common::Body body;       // read, never changed; null when the caller had none
  std::string remote;      // the client's IP address
};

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
  // Safe to call from many coroutines at once on the loop that made the Proxy.
  virtual boost::asio::awaitable<ForwardResult> Forward(ForwardRequest request) = 0;
};

// The one forwarder of the process. The table is copied and read-only afterwards.
std::shared_ptr<Proxy> NewProxy(boost::asio::io_context& io, const routing::Table& table, bool insecure);

}  // namespace client::forwarder
