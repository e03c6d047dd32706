#pragma once
// What the head of one public request decided, its row in the request log, and how a failed
// read of its body is answered.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "relay/state.h"

namespace relay {

// Where the request goes and how the connection goes on.
struct Visit {
  unsigned version = 11;
  bool head = false;        // a HEAD request: answers carry no body
  bool keepAlive = true;    // no "close" in any Connection line (HTTP/1.0: "keep-alive" in one)
  bool bodyAnnounced = false;
  std::string host;         // the Host line, or the authority of an absolute-form target
  std::string target;       // origin form, as the tunnel receives it
};

// The log's status for a request whose visitor left before the answer came.
inline constexpr unsigned kVisitorLeft = 499;

// Whether a read of a request body failed on the visitor's own framing (a chunk size that is no
// hexadecimal number, a chunk line without its CR, a trailer that sets Content-Length) rather
// than on the connection: such a visitor is answered 400 before the connection closes.
bool MalformedBody(const boost::system::error_code& ec);

// One row of the request log, when the relay logs requests.
void LogRow(const RelayState& st, std::string_view method, std::string_view path, unsigned status,
            std::chrono::steady_clock::time_point started, std::string_view target);

}  // namespace relay
