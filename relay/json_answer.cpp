// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive: the
// frame's own operator new and delete are paired).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/json_answer.h"

#include <cstdio>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "relay/headers.h"
#include "relay/visit.h"
#include "support/completion_tokens.h"
#include "support/http_text.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using support::BytePipe;
using support::kAwait;

namespace {

// The most of an answer written to the visitor in one write.
constexpr std::size_t kWritePiece = 64 * 1024;

// The tunnel's Content-Length, when it gives exactly one usable value.
std::optional<std::uint64_t> TunnelLength(const common::Headers& headers) {
  if (!headers) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [name, values] : *headers) {
    if (!support::EqualFold(name, "content-length") || !values) continue;
    for (const std::string& value : *values) {
      if (length || value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      length = std::stoull(value);
    }
  }
  return length;
}

// The head as it goes on the wire.
std::string HeadText(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> serializer{res};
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

bool JsonAnswer::Push(std::string_view bytes) {
  if (body.CurrentState() != BytePipe::State::kOpen) return false;
  if (!held.Add(bytes.size())) {
    Cut();
    return false;
  }
  return body.Push(bytes);
}

void JsonAnswer::Cut() {
  body.Cancel();
  held.Release();
  if (auto cut = std::move(onCut)) cut();
}

asio::awaitable<bool> WriteJsonAnswer(const RelayState& st, support::AnyStream& stream, JsonAnswer& answer,
                                      const Visit& visit, bool& keepAlive) {
  // However this ends, nothing more is taken for a visitor no longer written to, and the cut no
  // longer refers to the stream.
  struct Done {
    JsonAnswer& answer;
    ~Done() {
      answer.onCut = nullptr;
      if (!answer.body.Drained() || answer.body.CurrentState() != BytePipe::State::kFinished) answer.body.Cancel();
      answer.held.Release();
    }
  } done{answer};
  answer.onCut = [&stream] {
    boost::system::error_code ignored;
    stream.Socket().cancel(ignored);
  };

  const auto code = static_cast<unsigned>(answer.status);
  http::response<http::empty_body> res{static_cast<http::status>(code), visit.version};
  ApplyResponseHeaders(answer.headers.get(), res.base());
  const std::optional<std::uint64_t> length = answer.wholeLength ? answer.wholeLength : TunnelLength(answer.headers);
  const auto carriesBody = [](unsigned status) { return status / 100 != 1 && status != 204 && status != 304; };
  const bool bodyAllowed = carriesBody(code) && !visit.head;
  bool chunked = false;
  if (!bodyAllowed) {
    // No body follows a HEAD answer, so the upstream's own length is the useful one to pass on.
    const std::optional<std::uint64_t> upstreamLength = TunnelLength(answer.headers);
    if (visit.head && carriesBody(code) && upstreamLength)
      res.set(http::field::content_length, std::to_string(*upstreamLength));
    answer.body.Cancel();  // nothing of a body is passed on
    answer.held.Release();
  } else if (length) {
    res.set(http::field::content_length, std::to_string(*length));
  } else if (visit.version >= 11) {
    chunked = true;
    res.set(http::field::transfer_encoding, "chunked");
  } else {
    keepAlive = false;  // the end of the connection ends the body
  }
  res.keep_alive(keepAlive);

  BytePipe& body = answer.body;
  std::string out = HeadText(res);
  std::string piece;
  std::uint64_t sent = 0;
  std::size_t pending = 0;  // body bytes in `out`, still counted in the budget
  bool ended = !bodyAllowed;
  for (;;) {
    if (!ended) {
      // What is there now, without waiting; a piece is waited for only when nothing else is to
      // be written.
      piece.clear();
      if (body.Buffered() > 0) {
        static thread_local char scratch[kWritePiece];
        piece.assign(scratch, body.TryRead(scratch, sizeof scratch));
      } else if (out.empty() && !body.Drained()) {
        piece = co_await body.Read(kWritePiece);
      }
      if (length && piece.size() > *length - sent) co_return false;  // more than the tunnel announced
      if (!piece.empty()) AppendPiece(out, piece, chunked);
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
        if (chunked) out += "0\r\n\r\n";
      }
    }
    if (out.empty()) co_return ended;
    stream.ExpiresAfter(st.config.transferTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
    (void)n;
    if (ec) co_return false;
    out.clear();
    answer.held.Shrink(pending);
    pending = 0;
    if (ended) co_return true;
  }
}

}  // namespace relay
