/*
 * Serves one accepted connection, request after request, until an error, a request to close, or a
 * route that uses up the connection. Each request's head is read and routed first, then its body
 * is read under the limit that route allows. Most routes build a Response in memory, which the
 * loop finishes with version, keep-alive and length before writing. The event stream takes the
 * socket over, and the HAR export writes to it directly and ends with the connection, so neither
 * returns to the loop for another request.
 */
#include "client/inspector/http_session.h"

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "client/inspector/event_stream.h"
#include "client/inspector/har.h"
#include "client/inspector/hub.h"
#include "client/inspector/page_files.h"
#include "client/inspector/replay.h"
#include "client/inspector/router.h"
#include "client/inspector/site.h"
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
constexpr std::string_view kJson = "application/json";

// What any request may send before its route is known, and what a replay may send: a held
// request body of the forwarder's limit, in Base64 inside JSON.
constexpr std::uint64_t kSmallBodyLimit = 64 * 1024;
// 80 MiB of Base64 holds at most 60 MiB of raw body, as four characters carry three bytes; the
// JSON around it comes out of the same allowance.
constexpr std::uint64_t kReplayBodyLimit = 80ull << 20;

// The page runs nothing it did not come with, and no other site may frame it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Has to match the marker in index.html exactly; when it is not found, the page goes out without a
// token.
constexpr std::string_view kTokenPlaceholder = "{{REPLAY_TOKEN}}";

// Returns every occurrence of the field, so a decision can take repeated headers into account. The
// views point into `req` and must not outlive it.
template <class Field>
std::vector<std::string_view> FieldValues(const Request& req, Field name) {
  std::vector<std::string_view> values;
  auto range = req.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->value());
  return values;
}

// The 11 means HTTP/1.1. No length is set here, so prepare_payload must run before the response is
// written.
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
    // These kinds, apart from kNotFound, are answered elsewhere in the connection loop; one that
    // did arrive here would get the 404 below.
    case RouteKind::kEvents:
    case RouteKind::kPageFile:
    case RouteKind::kInfo:
    case RouteKind::kHar:
    case RouteKind::kReplay:
    case RouteKind::kNotFound:
      break;
  }
  return PlainResponse(http::status::not_found, "404 page not found\n", true);
}

// The parse failures that still deserve an answer: the client sent something, but not HTTP.
bool WorthAnswering(const boost::system::error_code& ec) {
  // bad_target merely stands for Beast's whole HTTP error category. Socket failures belong to
  // other categories and get no answer, nor do the two excluded codes, which mean the client
  // closed between messages or in the middle of one.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Response JsonResponse(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, kJson);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

Response PageFileResponse(const std::string& name, const InspectorSite& site) {
  std::string_view file = EmbeddedFile(name);
  // A null data pointer means there is no such file, which keeps an existing but empty file
  // distinct from a missing one.
  if (file.data() == nullptr) return PlainResponse(http::status::not_found, "404 page not found\n", true);
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, PageContentType(name));
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", kPagePolicy);
  // The page carries this process's replay token: never kept by a cache, never framed.
  res.set(http::field::cache_control, "no-store");
  res.set("X-Frame-Options", "DENY");
  std::string body(file);
  // Only index.html receives the token, and only at the first marker.
  if (name == "index.html") {
    std::size_t at = body.find(kTokenPlaceholder);
    if (at != std::string::npos) body.replace(at, kTokenPlaceholder.size(), site.Token());
  }
  res.body() = std::move(body);
  return res;
}

asio::awaitable<Response> ReplayResponse(const Request& req, const InspectorSite& site, std::uint16_t ownPort) {
  // Permission is checked before the method and the body, so a caller without the right origin and
  // token gets the same 403 whatever it sent. A site with no replay function gives that answer
  // too.
  if (!IsReplayAllowed(FieldValues(req, http::field::origin), FieldValues(req, "X-Replay-Token"), ownPort,
                       site.Token()) ||
      !site.Replay()) {
    co_return PlainResponse(http::status::forbidden, "403 forbidden\n", true);
  }
  if (req.method() != http::verb::post) {
    Response res = PlainResponse(http::status::method_not_allowed, "405 method not allowed\n", true);
    res.set(http::field::allow, "POST");
    co_return res;
  }
  auto request = DecodeReplayRequest(req.body());
  if (!request.Ok()) co_return PlainResponse(http::status::bad_request, request.error().message() + "\n", true);
  ReplayOutcome outcome = co_await site.Replay()(std::move(request).value());
  // The status is 200 for whatever outcome the replay returns; the JSON body is what tells them
  // apart.
  co_return JsonResponse(http::status::ok, EncodeReplayOutcome(outcome));
}

// The export is written entry by entry and ends with the connection, so a history of hundreds
// of megabytes is never held a second time as one text.
asio::awaitable<void> WriteHar(tcp::socket& socket, const InspectorSite& site, bool headOnly) {
  // There is neither a Content-Length nor chunked framing, so closing the connection is what marks
  // the end of the body. The caller must therefore not serve another request on this socket.
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/json\r\n"
      "Content-Disposition: attachment; filename=\"pontivex.har\"\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n";
  boost::system::error_code ec;
  if (!headOnly) head += HarHead();
  co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || headOnly) co_return;
  const std::string siteUrl = site.SiteUrl().empty() ? std::string("http://localhost") : site.SiteUrl();
  bool first = true;
  for (const EncodedEvent& event : site.Hub().History()) {
    auto entry = HarEntry(*event, siteUrl, first);
    if (!entry.Ok()) continue;  // the hub only holds events it encoded; nothing to show otherwise
    // Cleared only after an entry was produced: if the first event is skipped, the next one still
    // goes out without a leading comma and the array stays valid JSON.
    first = false;
    co_await asio::async_write(socket, asio::buffer(*entry), asio::redirect_error(asio::use_awaitable, ec));
    // Stopping here leaves out the tail, since the socket can no longer be written.
    if (ec) co_return;
  }
  std::string tail = HarTail();
  co_await asio::async_write(socket, asio::buffer(tail), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, InspectorSite& site) {
  // Lives outside the loop because a read may take in the start of the next request; those bytes
  // must be there for the next pass.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // If the endpoint cannot be read, the port is 0; the error code is overwritten by the first
  // read.
  const std::uint16_t ownPort = socket.local_endpoint(ec).port();
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kSmallBodyLimit);
    co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Routed on the head alone, so that only a replay may then send a large body.
    RouteDecision decision;
    if (!ec) {
      const Request& head = parser.get();
      decision = RouteRequest({
          .method = head.method_string(),
          .target = head.target(),
          .hosts = FieldValues(head, http::field::host),
          .origins = FieldValues(head, http::field::origin),
      });
      if (decision.kind == RouteKind::kReplay) parser.body_limit(kReplayBodyLimit);
      // The body is read for every route, even those that ignore it, so that the next request
      // starts at the right byte.
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Catches a failure of either read; when the head failed, `decision` was never filled in and
    // must not be used.
    if (ec) {
      if (WorthAnswering(ec)) {
        const bool tooLarge = ec == http::error::body_limit;
        Response res = PlainResponse(tooLarge ? http::status::payload_too_large : http::status::bad_request,
                                     tooLarge ? "413 payload too large\n" : "400 bad request\n", true);
        // After a failed parse the start of the next request is unknown, so the connection cannot
        // be kept.
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    Request& req = parser.get();

    bool head = req.method() == http::verb::head;
    if (decision.kind == RouteKind::kEvents) {
      StreamRequest stream{
          .subscriberId = support::FormatPointer(&req),
          .chunked = req.version() >= 11,
          .headOnly = head,
      };
      co_await StreamEvents(std::move(socket), std::move(stream), site.Hub());
      // Returns instead of breaking, because the socket was moved away and the shutdown below
      // would act on an empty one.
      co_return;
    }
    if (decision.kind == RouteKind::kHar) {
      co_await WriteHar(socket, site, head);
      break;
    }

    Response res;
    switch (decision.kind) {
      case RouteKind::kPageFile: res = PageFileResponse(decision.location, site); break;
      case RouteKind::kInfo: res = JsonResponse(http::status::ok, site.InfoJson()); break;
      case RouteKind::kReplay: res = co_await ReplayResponse(req, site, ownPort); break;
      default: res = AnswerFor(decision); break;
    }
    // The version goes first, since Beast chooses the Connection header from it: keeping alive is
    // the default in HTTP/1.1 but must be stated in HTTP/1.0. The length comes last, once the body
    // is final.
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (head) {
      // The length of the body that GET would have carried, without the body.
      http::response<http::empty_body> headRes{res.result(), res.version()};
      // Content-Length is copied along with the other fields. Calling prepare_payload on this
      // bodiless response would replace it with the length of an empty body.
      for (const auto& field : res) headRes.insert(field.name_string(), field.value());
      co_await http::async_write(socket, headRes, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !res.keep_alive()) break;
  }
  // Ends the sending side before closing; errors are ignored, as the peer may already be gone.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace client::inspector
