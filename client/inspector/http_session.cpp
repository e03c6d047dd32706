#include "client/inspector/http_session.h"

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "client/inspector/event_stream.h"
#include "client/inspector/router.h"
#include "support/format.h"

namespace client::inspector {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

constexpr std::string_view plainText = "text/plain; charset=utf-8";

std::vector<std::string_view> fieldValues(const request& req, http::field name) {
  std::vector<std::string_view> values;
  auto range = req.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->value());
  return values;
}

response plainResponse(http::status status, std::string body, bool nosniff) {
  response res{status, 11};
  res.set(http::field::content_type, plainText);
  if (nosniff) res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

response answerFor(const routeDecision& decision) {
  switch (decision.kind) {
    case routeKind::health:
      return plainResponse(http::status::ok, "ok", false);
    case routeKind::redirect: {
      response res{http::status::moved_permanently, 11};
      res.set(http::field::location, decision.location);
      return res;
    }
    case routeKind::forbidden:
      return plainResponse(http::status::forbidden, "403 forbidden\n", true);
    case routeKind::badRequest:
      return plainResponse(http::status::bad_request, "400 bad request\n", true);
    case routeKind::events:
    case routeKind::notFound:
      break;
  }
  return plainResponse(http::status::not_found, "404 page not found\n", true);
}

// The parse failures that still deserve an answer: the client sent something, but not HTTP.
bool worthAnswering(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, inspectorHub& hub) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (worthAnswering(ec)) {
        response res = plainResponse(http::status::bad_request, "400 bad request\n", true);
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    request& req = parser.get();
    routeDecision decision = routeRequest({
        .method = req.method_string(),
        .target = req.target(),
        .hosts = fieldValues(req, http::field::host),
        .origins = fieldValues(req, http::field::origin),
    });

    bool head = req.method() == http::verb::head;
    if (decision.kind == routeKind::events) {
      streamRequest stream{
          .subscriberId = support::FormatPointer(&req),
          .chunked = req.version() >= 11,
          .headOnly = head,
      };
      co_await streamEvents(std::move(socket), std::move(stream), hub);
      co_return;
    }

    response res = answerFor(decision);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (head) {
      // The length of the body that GET would have carried, without the body.
      http::response<http::empty_body> headRes{res.result(), res.version()};
      for (const auto& field : res) headRes.insert(field.name_string(), field.value());
      co_await http::async_write(socket, headRes, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace client::inspector
