#pragma once
// One connection to an upstream (plain TCP or TLS) and the pool that keeps idle ones for reuse.
// Everything runs on the loop that made the pool; nothing is locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "support/error.h"

namespace client::forwarder {

// Where a rule's upstream lives: "http" or "https" on localhost at `port`.
struct UpstreamKey {
  std::string scheme;
  int port = 0;
  friend auto operator<=>(const UpstreamKey&, const UpstreamKey&) = default;
};

class UpstreamConnection {
 public:
  UpstreamConnection(boost::asio::ip::tcp::socket socket, std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls,
                     UpstreamKey key);
  ~UpstreamConnection();

  // One read and one write may be in flight at once (TLS included). Errors come back as codes.
  boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  boost::asio::awaitable<void> WriteAll(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec);
  // Ends the sending direction (a WebSocket whose client finished); TLS sends close_notify.
  boost::asio::awaitable<void> ShutdownSend();
  // Ends pending operations at once; the connection is not reused.
  void Close();

  bool Closed() const noexcept { return closed_; }
  // An idle pooled connection is usable only if the peer has neither closed it nor sent anything.
  bool LooksReusable();
  const UpstreamKey& Key() const noexcept { return key_; }
  std::chrono::steady_clock::time_point idleSince;

 private:
  boost::asio::ip::tcp::socket& Tcp();

  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  UpstreamKey key_;
  bool closed_ = false;
};

// Lets a deadline end whatever step of connecting is in flight: the step in progress installs
// how to stop it, the deadline's timer calls it.
struct Watchdog {
  bool expired = false;
  std::function<void()> stop;
  void Expire() {
    expired = true;
    if (stop) stop();
  }
};

struct TlsSettings {
  bool insecure = false;  // no certificate verification at all
  std::string caPem;      // trust anchors replacing the system's; empty: the system's
};

class UpstreamPool {
 public:
  UpstreamPool(boost::asio::any_io_executor executor, TlsSettings tls);
  ~UpstreamPool();

  // An idle connection to `key`, or a new one. `reused` tells which. The connection is made to
  // "localhost" (every address it resolves to, in order); https verifies the certificate for
  // "localhost" unless insecure.
  boost::asio::awaitable<support::Result<std::shared_ptr<UpstreamConnection>>> Acquire(const UpstreamKey& key,
                                                                                        bool& reused,
                                                                                        Watchdog& watchdog);
  // Hands a connection whose last exchange ended cleanly back for reuse.
  void Release(std::shared_ptr<UpstreamConnection> connection);

  std::size_t IdleCount() const;

 private:
  boost::asio::awaitable<support::Result<std::shared_ptr<UpstreamConnection>>> Connect(const UpstreamKey& key, Watchdog& watchdog);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;  // null when it could not be made:
  support::Error tlsError_;                                // why
  std::map<UpstreamKey, std::vector<std::shared_ptr<UpstreamConnection>>> idle_;
};

}  // namespace client::forwarder
