#pragma once
// The events handler: replays the retained events, then writes each new one as it is
// published, until the client goes away.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace client::inspector {

class InspectorHub;

struct StreamRequest {
  std::string subscriberId;  // "%p" of the request; unique among the streams in progress
  bool chunked = true;       // HTTP/1.1 frames the endless body in chunks; HTTP/1.0 cannot
  bool headOnly = false;     // HEAD: the headers, and no body ever
};

// Takes the connection over for good: the stream never ends while the client stays.
boost::asio::awaitable<void> StreamEvents(boost::asio::ip::tcp::socket socket, StreamRequest request,
                                          InspectorHub& hub);

}  // namespace client::inspector
