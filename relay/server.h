#pragma once
// The relay server: one port that serves the tunnels' WebSocket endpoint "/ws" and the public
// HTTP requests it relays through them, plain or over TLS.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/tokens.h"
#include "support/error.h"

namespace boost::asio { class io_context; }

namespace relay {

struct RelayConfig {
  std::string domain = "localhost";
  TokenSet tokens;
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  // A WebSocket through a tunnel that carries no byte either way for this long is closed: a
  // peer that vanished without a word holds nothing for longer.
  std::chrono::milliseconds webSocketIdleTimeout{std::chrono::hours(1)};
  // Largest public request body; larger ones are answered 413.
  std::uint64_t maxBody = 50ull << 20;
  // Most bytes the relay holds for others at once, over all connections and tunnels (see
  // MemoryBudget): past it, a new request is answered 503 and a stream that wants more is reset.
  std::uint64_t maxMemory = 32ull << 20;
  // Most of it waiting to be sent to one tunnel; past it, requests are answered 503 at once.
  std::uint64_t maxQueue = 32ull << 20;
  // Open connections (public and tunnels) in total, and from one remote address; more are
  // closed as soon as they are accepted.
  std::size_t maxConnections = 16384;
  std::size_t maxConnectionsPerAddress = 1024;
  // Live tunnels registered with one token.
  std::size_t maxTunnelsPerToken = 10;
  // Event loops, each on a thread of its own (the first is the caller's); connections are
  // spread over them as they are accepted.
  std::size_t loops = 1;
  // Cluster mode, when redisUrl is set: names are leased in that Redis, and this relay listens
  // on nodeAddress ("host:port", reachable by the other relays) for connections they pass on,
  // which prove themselves with the shared secret.
  std::string redisUrl;
  std::string nodeAddress;
  std::string clusterSecret;
  std::chrono::milliseconds leaseTime{std::chrono::seconds(6)};
  // PEM text; both empty for plain HTTP and ws.
  std::string tlsCertPem;
  std::string tlsKeyPem;
  bool logRequests = true;
  // The multiplexed protocol is offered to every client after registration; without the offer
  // every client speaks JSON (tests and measurements of the JSON path with the real client).
  bool offerMultiplex = true;

  // A new WebSocket connection must send "register" within this time.
  std::chrono::milliseconds registerDeadline{std::chrono::seconds(10)};
  // A tunnel that sends no message for this long is dropped.
  std::chrono::milliseconds silenceLimit{std::chrono::seconds(60)};
  // How long the holder of a requested subdomain has to show it is alive.
  std::chrono::milliseconds probeTimeout{std::chrono::seconds(3)};
  // Reading a request head, and idle time between requests on one connection.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // Reading a request body, and writing a response.
  std::chrono::milliseconds transferTimeout{std::chrono::seconds(300)};
};

struct RelayState;
class EventLoops;

class RelayServer {
 public:
  // Binds `listen` ("host:port", "[v6]:port" or ":port") and starts accepting on `io`. Port 0
  // takes a free port; port() tells which. With more than one loop in the configuration, the
  // others run on threads of their own until this object goes; the caller runs `io`.
  static support::Result<std::shared_ptr<RelayServer>> Start(boost::asio::io_context& io, RelayConfig config,
                                                            std::string_view listen);
  ~RelayServer();

  std::uint16_t Port() const noexcept;
  // "host:port" of the bound address, IPv6 in brackets.
  std::string Address() const;
  bool Tls() const noexcept;
  // Set when accepting failed for good (not for want of descriptors or memory, which only
  // pauses it): the server then stops the io_context it runs on, and the program ends with this.
  support::Error Failure() const;

  // Bytes held for others now, counted in the memory budget (-max-memory); safe from any thread.
  std::uint64_t MemoryHeld() const noexcept;
  // "host:port" of the node listener (cluster mode), or empty.
  std::string NodeAddress() const;
  // Stops accepting and closes every tunnel. Call on the first loop's thread.
  void Stop();

  RelayServer(std::shared_ptr<RelayState> state, std::unique_ptr<EventLoops> loops);

 private:
  std::shared_ptr<RelayState> state_;
  std::unique_ptr<EventLoops> loops_;
};

}  // namespace relay
