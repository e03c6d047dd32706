#pragma once
// One inspector HTTP/1.1 connection: requests answered in turn until the client leaves or an
// event stream (or an export, which ends with the connection) takes the connection over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace client::inspector {

class InspectorSite;

boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, InspectorSite& site);

}  // namespace client::inspector
