// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive: the
// frame's own operator new and delete are paired).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/answer_writer.h"

#include <cstdio>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

#include "relay/state.h"
#include "relay/visit.h"
#include "support/completion_tokens.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using support::BytePipe;
using support::kAwait;

namespace {

// The most of an answer written to the visitor in one write: what a visitor that stopped reading
// keeps out of its pipe (and out of the memory budget) while its write waits.
constexpr std::size_t kWritePiece = 16 * 1024;

// The head as it goes on the wire.
std::string HeadText(AnswerHead& head) {
  http::response_serializer<http::empty_body> serializer{head};
  serializer.split(true);
  std::string text;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto piece : beast::buffers_range_ref(buffers))
        text.append(static_cast<const char*>(piece.data()), piece.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return text;
}

// Appends one piece of the body, framed as the answer needs.
void AppendPiece(std::string& out, std::string_view piece, bool chunked) {
  if (!chunked) {
    out += piece;
    return;
  }
  char size[24];
  const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  out.append(size, static_cast<std::size_t>(sizeLength));
  out += piece;
  out += "\r\n";
}

}  // namespace

std::optional<std::uint64_t> UsableContentLength(const std::vector<std::string_view>& values) {
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = values.front();
  if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(value));
}

AnswerFraming FrameAnswer(AnswerHead& head, const Visit& visit, std::optional<std::uint64_t> length,
                          std::optional<std::uint64_t> announced, bool& keepAlive) {
  const unsigned code = head.result_int();
  const bool carriesBody = code / 100 != 1 && code != 204 && code != 304;
  AnswerFraming framing;
  framing.bodyAllowed = carriesBody && !visit.head;
  if (!framing.bodyAllowed) {
    // No body follows, so the tunnel's own length is the useful one to pass on.
    if (((visit.head && carriesBody) || code == 304) && announced)
      head.set(http::field::content_length, std::to_string(*announced));
  } else if (length) {
    framing.length = length;
    head.set(http::field::content_length, std::to_string(*length));
  } else if (visit.version >= 11) {
    framing.chunked = true;
    head.set(http::field::transfer_encoding, "chunked");
  } else {
    keepAlive = false;  // the end of the connection ends the body
  }
  head.keep_alive(keepAlive);
  return framing;
}

asio::awaitable<bool> WriteAnswerBody(const RelayState& st, support::AnyStream& stream, AnswerHead& head,
                                      BytePipe& body, const AnswerFraming& framing,
                                      const std::function<void(std::size_t)>& written) {
  const std::optional<std::uint64_t> length = framing.length;
  std::string out = HeadText(head);
  std::string piece;
  std::uint64_t sent = 0;
  std::size_t pending = 0;  // body bytes in `out`
  bool ended = !framing.bodyAllowed;
  for (;;) {
    if (!ended) {
      // What is buffered now, without waiting; a piece is waited for only when nothing else
      // is to be written.
      piece.clear();
      if (body.Buffered() > 0) {
        static thread_local char scratch[kWritePiece];
        piece.assign(scratch, body.TryRead(scratch, sizeof scratch));
      } else if (out.empty() && !body.Drained()) {
        piece = co_await body.Read(kWritePiece);
      }
      if (length && piece.size() > *length - sent) co_return false;  // more than the tunnel announced
      if (!piece.empty()) AppendPiece(out, piece, framing.chunked);
      sent += piece.size();
      pending += piece.size();
      if (body.Drained()) {
        ended = true;
        // An answer cut short never ends the way a whole one does: no last chunk, no full length.
        if (body.CurrentState() != BytePipe::State::kFinished || (length && sent != *length)) {
          if (!out.empty()) {
            stream.ExpiresAfter(st.config.transferTimeout);
            co_await asio::async_write(stream, asio::buffer(out), kAwait);
          }
          co_return false;
        }
        if (framing.chunked) out += "0\r\n\r\n";
      }
    }
    if (out.empty()) co_return ended;
    stream.ExpiresAfter(st.config.transferTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
    (void)n;
    if (ec) co_return false;
    out.clear();
    if (written && pending > 0) written(pending);
    pending = 0;
    if (ended) co_return true;
  }
}

}  // namespace relay
