#pragma once
// The two modes as start-up runs them: each is a coroutine on the program's one io_context.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/proxy.h"
#include "support/error.h"

namespace client {

struct TunnelConfig {
  std::string serverAddr;
  std::string token;
  std::string subdomain;
  bool insecure = false;
  std::shared_ptr<Proxy> proxy;
};

// Tunnel mode: connect, register, serve and reconnect, forever. Start-up has already installed
// the goodbye task; this coroutine does not return in normal operation.
boost::asio::awaitable<void> runTunnelClient(TunnelConfig config);

struct LocalConfig {
  std::string domain;
  std::int64_t listenPort = 443;
  std::shared_ptr<Proxy> proxy;
};

// Local HTTPS mode: hosts line, certificate, banner and the HTTPS server, with its own interrupt
// handling. Completes only when the mode fails, with the error start-up reports.
boost::asio::awaitable<support::Error> runLocalServer(LocalConfig config);

}  // namespace client
