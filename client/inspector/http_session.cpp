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

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::vector<std::string_view> FieldValues(const Request& req, http::field name) {
  std::vector<std::string_view> values;
  auto range = req.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->value());
  return values;
}

Response PlainResponse(http::status status, std::string body, bool nosniff) {
  Response res{status, 11};
  res.set(http::field::content_type, kPlainText);
  if (nosniff) res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

Response AnswerFor(const RouteDecision& decision) {
  switch (decision.kind) {
    case RouteKind::kHealth:
      return PlainResponse(http::status::ok, "ok", false);
    case RouteKind::kRedirect: {
      Response res{http::status::moved_permanently, 11};
      res.set(http::field::location, decision.location);
      return res;
    }
    case RouteKind::kForbidden:
      return PlainResponse(http::status::forbidden, "403 forbidden\n", true);
    case RouteKind::kBadRequest:
      return PlainResponse(http::status::bad_request, "400 bad request\n", true);
    case RouteKind::kEvents:
    case RouteKind::kNotFound:
      break;
  }
  return PlainResponse(http::status::not_found, "404 page not found\n", true);
}

// The parse failures that still deserve an answer: the client sent something, but not HTTP.
bool WorthAnswering(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, InspectorHub& hub) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (WorthAnswering(ec)) {
        Response res = PlainResponse(http::status::bad_request, "400 bad request\n", true);
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    Request& req = parser.get();
    RouteDecision decision = RouteRequest({
        .method = req.method_string(),
        .target = req.target(),
        .hosts = FieldValues(req, http::field::host),
        .origins = FieldValues(req, http::field::origin),
    });

    bool head = req.method() == http::verb::head;
    if (decision.kind == RouteKind::kEvents) {
      StreamRequest stream{
          .subscriberId = support::FormatPointer(&req),
          .chunked = req.version() >= 11,
          .headOnly = head,
      };
      co_await StreamEvents(std::move(socket), std::move(stream), hub);
      co_return;
    }

    Response res = AnswerFor(decision);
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
