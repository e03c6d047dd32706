#pragma once
// One inspector HTTP/1.1 connection: requests answered in turn until the client leaves or an
// event stream takes the connection over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace client::inspector {

class inspectorHub;

boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, inspectorHub& hub);

}  // namespace client::inspector
