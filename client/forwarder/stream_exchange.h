#pragma once
// One upstream exchange with both bodies streamed. It owns itself once started: a caller that
// goes away does not end it; it ends with the response (or a failure), when the consumer of the
// response body cancels it, or when the producer of the request body aborts it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/forwarder/outgoing_request.h"
#include "client/forwarder/proxy.h"
#include "client/forwarder/upstream_connection.h"
#include "common/inspector_event.h"

namespace client::forwarder {

struct ExchangeSettings {
  std::chrono::milliseconds timeout{30000};  // connecting and waiting for the response head
  // Empty: no inspector event is built and nothing is captured.
  std::function<void(common::InspectorEvent)> publish;
};

// What the inspector event of the exchange reports about the incoming request.
struct ExchangeOrigin {
  std::string method;
  std::string path;
  common::Headers headers;
  std::string remote;
  // The request body as the caller held it whole (null: it had none); unset when it streams,
  // and the event then carries what passed, up to kMaxHeldBody bytes.
  std::optional<common::Body> wholeBody;
};

// How the bodies of one exchange flow: `body`, `bodyLength`, `upgrade` and `readAhead` as in
// StreamRequest.
struct ExchangeFlow {
  std::shared_ptr<support::BytePipe> body;
  std::optional<std::uint64_t> bodyLength;
  bool upgrade = false;
  std::size_t readAhead = kDefaultReadAhead;
};

// Sends `request` to `key` through the pool and completes with the response head, or with a
// 502 outcome ("upstream: " and why) when no head arrived. The result's target is left empty
// for the caller to fill.
boost::asio::awaitable<StreamResponse> RunExchange(std::shared_ptr<UpstreamPool> pool, UpstreamKey key,
                                                   OutgoingRequest request, ExchangeFlow flow, ExchangeOrigin origin,
                                                   std::shared_ptr<const ExchangeSettings> settings);

}  // namespace client::forwarder
