#pragma once
// Writing an answer whose body arrives in pieces (from a multiplexed tunnel's stream, or decoded
// from a JSON message as it is read) to an HTTP/1.1 visitor: the framing its head announces, and
// the body written as it comes, never passed off as complete when it was cut short.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "support/any_stream.h"
#include "support/byte_pipe.h"

namespace relay {

struct RelayState;
struct Visit;

using AnswerHead = boost::beast::http::response<boost::beast::http::empty_body>;

// How the body goes to the visitor.
struct AnswerFraming {
  bool bodyAllowed = true;              // false: a HEAD, 1xx, 204 or 304 answer carries none
  std::optional<std::uint64_t> length;  // Content-Length; else chunked, or the connection's end
  bool chunked = false;
};

// The tunnel's Content-Length, from the values of its Content-Length fields: exactly one value,
// all digits; anything else is no usable length.
std::optional<std::uint64_t> UsableContentLength(const std::vector<std::string_view>& values);

// Frames `head` (its status and fields already set) for `visit`: the body's `length` when known
// (`announced`, the tunnel's own Content-Length, is passed on for a HEAD or 304 answer), chunked
// on HTTP/1.1 otherwise, and on HTTP/1.0 the end of the connection (`keepAlive` is then cleared).
AnswerFraming FrameAnswer(AnswerHead& head, const Visit& visit, std::optional<std::uint64_t> length,
                          std::optional<std::uint64_t> announced, bool& keepAlive);

// Writes the head, then the body as `body` yields it; what has arrived goes out with the head,
// so a small answer is one write. An answer cut short (the pipe not finished, or a length not
// met or passed) ends with no last chunk and no full length. `written` hears how many body bytes
// each write took. Returns whether the answer was written whole.
boost::asio::awaitable<bool> WriteAnswerBody(const RelayState& st, support::AnyStream& stream, AnswerHead& head,
                                             support::BytePipe& body, const AnswerFraming& framing,
                                             const std::function<void(std::size_t)>& written = {});

}  // namespace relay
