#pragma once
// Local HTTPS mode: the hosts line, the certificate, the banner and the HTTPS server on the
// loopback address, with its own interrupt handling.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/forwarder/proxy.h"
#include "routing/route.h"
#include "support/error.h"

namespace client::local {

struct LocalConfig {
  std::string domain;             // used unchanged
  std::int64_t listenPort = 443;  // 1 to 65535; anything else fails to listen
  std::shared_ptr<forwarder::Proxy> proxy;
  routing::Table table;           // the Proxy's route table, for the banner
};

// Completes only when the mode fails, with the error start-up reports; the hosts line this run
// added is gone by then (also when an exception leaves the coroutine). An interrupt, termination
// or hang-up signal removes the line (when this run added it) and ends the process with status 0.
boost::asio::awaitable<support::Error> RunLocalServer(LocalConfig config);

}  // namespace client::local
