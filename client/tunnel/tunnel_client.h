#pragma once
// Tunnel mode: one WebSocket connection to the relay at a time. Each lifetime dials, registers,
// shows the banner, then serves relayed requests until the connection fails; five seconds later
// the next lifetime starts, forever.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/forwarder/proxy.h"
#include "routing/route.h"
#include "support/error.h"

namespace client::tunnel {

struct TunnelConfig {
  std::string serverAddr;  // -server as written: host[:port], optionally behind ws:// or wss://
  std::string token;
  std::string subdomain;   // may be empty
  bool insecure = false;   // skip the relay's certificate check
  std::shared_ptr<forwarder::Proxy> proxy;  // shared with local start-up; every lifetime forwards through it
  routing::Table table;    // the route table the proxy holds, for the banner
  // Told the public URL after each registration (the inspector shows it); may be empty.
  std::function<void(const std::string&)> onRegistered;
};

// The intervals and the message bound of a lifetime. The program uses these defaults; tests
// shorten them.
struct TunnelSettings {
  std::chrono::milliseconds handshake{10000};  // dial: lookup, TCP, TLS and upgrade together
  std::chrono::milliseconds ack{15000};        // from "register" to the server's first answer
  std::chrono::milliseconds keepAlive{20000};  // between two "ping" messages of a connection
  std::chrono::milliseconds retry{5000};       // from a failed lifetime to the next attempt
  // An incoming message beyond this fails the connection with close code 1009.
  std::uint64_t maxMessageBytes = std::uint64_t{256} << 20;
};

class TunnelClient {
 public:
  TunnelClient(boost::asio::any_io_executor executor, TunnelConfig config);
  TunnelClient(boost::asio::any_io_executor executor, TunnelConfig config, TunnelSettings settings);
  ~TunnelClient();

  // Lifetimes forever; never returns. Each failure is shown as a notice before the wait.
  boost::asio::awaitable<void> Run();

  // One lifetime; it ends only with an error: "dial: …", "register ack: …", "server: …" or
  // "read: …". The connection it made is closed (without a close frame) when it returns.
  boost::asio::awaitable<support::Error> Connect();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the tasks the lifetimes start
};

// Start-up's entry into tunnel mode (the goodbye task is already installed): runs a
// TunnelClient with the program's intervals on the calling coroutine's executor.
boost::asio::awaitable<void> RunTunnelClient(TunnelConfig config);

}  // namespace client::tunnel
