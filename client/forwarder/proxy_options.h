#pragma once
// Settings of the Proxy that the program leaves at their defaults and tests change.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/forwarder/proxy.h"
#include "common/inspector_event.h"

namespace client::forwarder {

struct ProxyOptions {
  // Connecting and waiting for the response head; Forward also bounds the body by it.
  std::chrono::milliseconds timeout{30000};
  // Where the event of each answered exchange goes, on a task of its own, once the exchange has
  // ended; empty: no events are built at all (nobody can look at them).
  std::function<void(common::InspectorEvent)> publish;
  // PEM trust anchors used instead of the system's; empty: the system's.
  std::string caPem;
};

std::shared_ptr<Proxy> NewProxy(boost::asio::io_context& io, const routing::Table& table, bool insecure,
                                ProxyOptions options);

}  // namespace client::forwarder
