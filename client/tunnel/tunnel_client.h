#pragma once
// Tunnel mode. (Placeholder interface: replaced by the tunnel client.)

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/forwarder/proxy.h"

namespace client::tunnel {

struct TunnelConfig {
  std::string serverAddr;
  std::string token;
  std::string subdomain;
  bool insecure = false;
  std::shared_ptr<forwarder::Proxy> proxy;
};

// Connect, register, serve and reconnect, forever. Start-up has already installed the goodbye
// task; this coroutine does not return in normal operation.
boost::asio::awaitable<void> runTunnelClient(TunnelConfig config);

}  // namespace client::tunnel
