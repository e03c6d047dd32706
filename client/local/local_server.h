#pragma once
// Local HTTPS mode. (Placeholder interface: replaced by the local server.)

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/forwarder/proxy.h"
#include "support/error.h"

namespace client::local {

struct LocalConfig {
  std::string domain;
  std::int64_t listenPort = 443;
  std::shared_ptr<forwarder::Proxy> proxy;
};

// Hosts line, certificate, banner and the HTTPS server, with its own interrupt handling.
// Completes only when the mode fails, with the error start-up reports.
boost::asio::awaitable<support::Error> runLocalServer(LocalConfig config);

}  // namespace client::local
