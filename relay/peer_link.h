#pragma once
// The link between relays of one cluster. A relay that gets a public connection for a name
// another relay holds passes the connection on whole: it connects to that relay's node address,
// sends one line that proves it is a relay of the cluster and says who the visitor is, then the
// request head it has read and everything after it, and from then on copies bytes both ways
// until the connection ends. The holder serves it as a public connection of its own, with the
// visitor's address and scheme from the line; keep-alive, streamed bodies and WebSocket
// upgrades pass through unchanged, and nothing is held beyond one buffer each way.
//
//   PONTIVEX-PEER <proof> <visitor address> <http|https>\r\n
//
// The proof is HMAC-SHA256 of a fixed text under the cluster's shared secret, in hex: the same
// on every link, so the secret itself never travels. Node addresses belong on a private network.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "support/any_stream.h"
#include "support/error.h"

namespace relay {

// The proof for `secret`.
std::string PeerProof(std::string_view secret);

// The line a relay sends first.
std::string PeerPreamble(std::string_view proof, std::string_view visitorIp, std::string_view scheme);

// Who the visitor of a passed-on connection is.
struct PeerVisitor {
  std::string remoteIp;
  std::string scheme;  // "http" or "https"
};

// The visitor named by `line` (without its CRLF), or nothing when the line is malformed or its
// proof is not `proof` (compared in constant time).
std::optional<PeerVisitor> ReadPeerPreamble(std::string_view line, std::string_view proof);

// Longest preamble line accepted.
inline constexpr std::size_t kPeerPreambleLimit = 256;

// Connects to `nodeAddress` ("host:port") within `connectTimeout`, sends `preamble`, `head` and
// what `buffer` holds, then copies bytes both ways between `visitor` and the holder until both
// ends are done. An error: the holder could not be reached, and nothing was sent to the visitor.
boost::asio::awaitable<support::Error> PassConnection(support::AnyStream& visitor, boost::beast::flat_buffer& buffer,
                                                      std::string nodeAddress, std::string preamble, std::string head,
                                                      std::chrono::milliseconds connectTimeout);

}  // namespace relay
