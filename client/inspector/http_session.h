#pragma once
// One inspector HTTP/1.1 connection: requests answered in turn until the client leaves or an
// event stream takes the connection over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace client::inspector {

class InspectorHub;

boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, InspectorHub& hub);

}  // namespace client::inspector
