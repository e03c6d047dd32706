#pragma once
// What every connection of one relay shares: its settings, the registry of tunnels, the TLS
// context and the listening socket. Lives as long as any connection refers to it. Shared by the
// relay's event loops: what more than one loop changes guards itself (the registry, the caps,
// the budget, the throttle); the accept loop's own counters are touched only on the loop that
// accepts (the first).

#include <atomic>
#include <chrono>
#include <vector>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/memory_budget.h"
#include "relay/cluster.h"
#include "relay/connection_limits.h"
#include "relay/registration_throttle.h"
#include "relay/registry.h"
#include "relay/server.h"
#include "support/any_stream.h"

namespace relay {

struct RelayState {
  RelayState(boost::asio::io_context& io, RelayConfig cfg, std::vector<boost::asio::any_io_executor> loopExecutors)
      : config(std::move(cfg)),
        loops(std::move(loopExecutors)),
        registry(loops),
        connections(std::make_shared<ConnectionLimits>(config.maxConnections, config.maxConnectionsPerAddress)),
        memory(std::make_shared<MemoryBudget>(config.maxMemory)),
        acceptor(io),
        nodeAcceptor(io),
        memoryRelease(io) {}

  const RelayConfig config;
  // Every event loop, the first the one that accepts; a connection's loop is its index here.
  const std::vector<boost::asio::any_io_executor> loops;
  // The loop the next accepted connection goes to (accept loop only).
  std::size_t nextLoop = 0;
  Registry registry;
  std::shared_ptr<ConnectionLimits> connections;
  RegistrationThrottle registrationFailures;
  // Every byte held for others, relay-wide (see MemoryBudget).
  std::shared_ptr<MemoryBudget> memory;
  // Connections refused by the caps since the last notice of it, and when that was.
  std::size_t refusedConnections = 0;
  std::chrono::steady_clock::time_point lastRefusalNotice{};
  // Pauses in accepting (out of descriptors or memory) since the last notice of them, and when
  // that was.
  std::size_t acceptPauses = 0;
  std::chrono::steady_clock::time_point lastPauseNotice{};
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain
  boost::asio::ip::tcp::acceptor acceptor;
  // Cluster mode: the Redis side, and the listener other relays pass connections to. Null and
  // closed when the relay works alone.
  std::shared_ptr<Cluster> cluster;
  boost::asio::ip::tcp::acceptor nodeAcceptor;
  // Why accepting stopped on its own; no error while the relay accepts.
  support::Error failure;
  std::uint16_t port = 0;
  std::string address;
  // Largest message a tunnel may send: a "response" whose body is the larger of the public body
  // limit and the client's own 50 MiB cap, in Base64, plus room for headers.
  std::uint64_t tunnelMessageLimit = 0;
  std::atomic<bool> stopped{false};
  // Paces the return of freed memory to the system (first loop; see server.cpp).
  boost::asio::steady_timer memoryRelease;
};

// A line of the relay's log, when it logs.
void Notice(const RelayState& st, const std::string& text);

using PublicRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Who a public connection comes from.
struct ConnectionOrigin {
  std::string remoteIp;
  std::string scheme;     // "http" or "https", as the visitor reached the relay (or the cluster)
  bool fromPeer = false;  // passed on by another relay: answered here, never passed on again
  std::string pending;    // bytes read already, before the first request's head
};

// One HTTP connection on loop number `loop`: public requests until it closes, or the hand-over
// to a tunnel. `slot` counts it against the connection caps for as long as it lasts.
boost::asio::awaitable<void> ServeHttp(std::shared_ptr<RelayState> state, std::size_t loop, support::AnyStream stream,
                                       ConnectionOrigin from, ConnectionLimits::Slot slot);

// One tunnel connection, from the WebSocket upgrade of `upgrade` to its end.
boost::asio::awaitable<void> ServeTunnel(std::shared_ptr<RelayState> state, support::AnyStream stream,
                                         PublicRequest upgrade);

}  // namespace relay
