#pragma once
// One public request answered through a tunnel's multiplexed connection: the body goes to the
// tunnel as the visitor sends it, the answer to the visitor as the tunnel sends it, and a
// WebSocket upgrade becomes a stream that carries the visitor's bytes both ways. Nothing is
// held whole; a visitor that leaves ends its stream at the tunnel and at the upstream.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/headers.h"
#include "relay/state.h"
#include "relay/tunnel.h"
#include "relay/visit.h"
#include "support/any_stream.h"

namespace relay {

using PublicRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct StreamedOutcome {
  enum class Failure {
    kNone,          // answered; see keepAlive
    kVisitorLeft,   // before the answer came: nothing to write, the connection ends
    kTimedOut,      // no answer within the relay's time-out
    kTunnelGone,    // the tunnel ended the stream, or went away, before answering
    kInvalidAnswer, // a status no HTTP/1.1 answer can carry
    kBodyTooLarge,  // the visitor's body passed -max-body
    kBodyMalformed, // a chunk line or the trailer block of the visitor's body was too large
    kBodyBadFraming, // the visitor's chunked framing was malformed (see MalformedBody)
    kBusy,          // the relay's memory budget had no room for the body: nothing was read or sent
  };
  Failure failure = Failure::kNone;
  // The answer's end was clean and the connection may carry the next request.
  bool keepAlive = false;
};

// `parser` holds the request's head; its body, if any, is read here. When the outcome is a
// failure other than kNone and kVisitorLeft, nothing has been written and the caller answers.
// A successful answer has its row logged. The buffers of the body, or of an upgraded connection's
// visitor side, are added to `share` (the exchange's part of the memory budget).
boost::asio::awaitable<StreamedOutcome> ExchangeStreamed(const RelayState& st, support::AnyStream& stream,
                                                         boost::beast::flat_buffer& buffer,
                                                         PublicRequestParser& parser, TunnelStreams& streams,
                                                         const Visit& visit, const VisitorOrigin& origin,
                                                         bool upgrade, const std::string& subdomain,
                                                         std::chrono::steady_clock::time_point started,
                                                         MemoryBudget::Reservation& share);

}  // namespace relay
