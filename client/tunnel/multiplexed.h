#pragma once
// The multiplexed side of a tunnel connection, once the relay has offered it: the WebSocket's
// binary messages carry one HTTP/2 connection, the relay its client and this program its server,
// served by local mode's HTTP/2 server (streamed bodies both ways, WebSockets by extended
// CONNECT). Text messages still carry the JSON protocol: the keep-alive, and any "request" the
// relay sent before it saw the switch.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/forwarder/proxy.h"
#include "client/tunnel/connection.h"
#include "common/messages.h"
#include "support/error.h"

namespace client::tunnel {

// Serves the connection until it fails, and returns why ("read: …"). Each JSON "request" is
// handed to `onJsonRequest`; `onSwitched` runs once the first binary message (the switch) is
// written.
boost::asio::awaitable<support::Error> ServeMultiplexed(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<Connection> conn,
                                                        std::shared_ptr<forwarder::Proxy> proxy,
                                                        std::function<void(common::RequestPayload)> onJsonRequest,
                                                        std::function<void()> onSwitched);

}  // namespace client::tunnel
