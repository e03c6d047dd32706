// GCC 12 reports Asio's coroutine-frame allocator (aligned_alloc paired with its own
// operator delete) as mismatched; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional.hpp>

#include <array>
#include <cctype>
#include <chrono>

#include "client/local/connection.h"
#include "client/local/request_handling.h"

namespace client::local {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Headers of one request may take this much; browsers with many cookies need more than
// the parser's 8 KiB default.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Past the body cut, this much more is read and dropped so that the connection stays usable;
// a longer body ends the connection after the answer instead.
constexpr std::uint64_t kMaxDiscardedBytes = 256 * 1024;
constexpr std::chrono::seconds kShutdownGrace{1};
// Small answers go out in one write, headers and body together.
constexpr std::size_t kCoalesceLimit = 64 * 1024;

// A request body that keeps the first kMaxRequestBody bytes and drops the rest, so memory stays
// bounded while the parser still walks the whole message and framing stays in step.
struct CappedBody {
  struct value_type {
    std::string data;
    std::uint64_t discarded = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) body_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxRequestBody)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t total = 0;
      for (const asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
        const std::size_t room = kMaxRequestBody - body_.data.size();
        const std::size_t kept = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), kept);
        body_.discarded += b.size() - kept;
        total += b.size();
      }
      ec = body_.discarded > kMaxDiscardedBytes ? error_code(http::error::body_limit) : error_code();
      return total;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string statusLine(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = "";
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line.append(reason).append("\r\n");
  return line;
}

std::string responseHead(const Reply& reply, bool keepAlive, unsigned version) {
  std::string head = statusLine(reply.status);
  bool hasDate = false;
  for (const auto& [name, value] : reply.fields) {
    head.append(name).append(": ").append(value).append("\r\n");
    hasDate = hasDate || name == "Date";
  }
  if (!hasDate) head.append("Date: ").append(httpDate()).append("\r\n");
  if (!reply.contentLength.empty()) head.append("Content-Length: ").append(reply.contentLength).append("\r\n");
  if (!keepAlive) head.append("Connection: close\r\n");
  else if (version < 11) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool peerGone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec.category() == asio::error::get_ssl_category() ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<void> serveHttp1(std::shared_ptr<TlsStream> stream, ConnectionContext context) {
  boost::beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request_parser<CappedBody> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // CappedBody bounds the memory instead

    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!peerGone(ec)) {
        const std::string_view answer = ec == http::error::header_limit ? kHeadersTooLarge : kBadRequest;
        co_await asio::async_write(*stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }

    auto& header = parser.get();
    if (!parser.is_done()) {
      const auto expect = header.find(http::field::expect);
      if (expect != header.end() && equalsIgnoreCase(expect->value(), "100-continue")) {
        co_await asio::async_write(*stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    // A body that ended early is still forwarded as far as it came; only a complete message
    // leaves the connection in step for the next request.
    const bool messageComplete = !ec;
    if (ec && peerGone(ec) && parser.get().body().data.empty()) break;

    IncomingRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) {
      if (field.name() == http::field::host) continue;
      addHeader(request.headers, field.name_string(), field.value());
    }
    request.body = std::move(parser.get().body().data);
    request.remote = context.remote;
    const bool isHead = request.method == "HEAD";
    const bool keepAlive = messageComplete && header.keep_alive();

    const Reply reply = co_await handleRequest(*context.proxy, std::move(request));

    static const std::string kNoBody;
    std::string wire = responseHead(reply, keepAlive, header.version());
    const std::string& body = isHead ? kNoBody : *reply.body;
    if (body.size() <= kCoalesceLimit) {
      wire += body;
      co_await asio::async_write(*stream, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(wire), asio::buffer(body)};
      co_await asio::async_write(*stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keepAlive) break;
  }
  if (!ec || !peerGone(ec)) {
    // close_notify, but a peer that never answers it must not hold the connection open.
    auto deadline = std::make_shared<asio::steady_timer>(stream->get_executor(), kShutdownGrace);
    deadline->async_wait([stream](const error_code& timerEc) {
      error_code ignored;
      if (!timerEc) stream->lowest_layer().close(ignored);
    });
    co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    deadline->cancel();
  }
  stream->lowest_layer().close(ec);
}

}  // namespace client::local
