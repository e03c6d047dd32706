// Public HTTP connections: each request is answered from the tunnel its Host names, or by the
// relay itself (404, 413, 502, 504); an upgrade to "/ws" on the relay's own name is handed to
// the tunnel side.

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "client/console/console.h"
#include "relay/headers.h"
#include "relay/names.h"
#include "relay/state.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After a refused upload the peer may still be sending; its bytes are read and dropped for a
// short while so that it sees the answer rather than a reset.
constexpr std::chrono::seconds kLinger{1};
constexpr std::size_t kLingerBytes = 8u << 20;

using Response = http::response<http::string_body>;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string_view pathOnly(std::string_view target) { return target.substr(0, target.find('?')); }

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void logRow(const RelayState& st, std::string_view method, std::string_view path, unsigned status,
            std::chrono::steady_clock::time_point started, std::string_view target) {
  if (!st.config.logRequests) return;
  client::console::printRow(client::console::timeOfDay(), method, path, status, millisSince(started), target);
}

// Framing that the body and status decide. A response to HEAD keeps a Content-Length already
// set but carries no body.
void frame(Response& res, bool head) {
  const unsigned code = res.result_int();
  if (code / 100 == 1 || code == 204 || code == 304) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
    return;
  }
  if (head) {
    res.body().clear();
    return;
  }
  res.prepare_payload();
}

Response plainAnswer(unsigned version, bool keepAlive, bool head, http::status status, std::string_view contentType,
                     std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (head) res.body().clear();
  return res;
}

Response textAnswer(const PublicRequest& req, http::status status, std::string text) {
  return plainAnswer(req.version(), req.keep_alive(), req.method() == http::verb::head, status,
                     "text/plain; charset=utf-8", std::move(text));
}

// The tunnel's answer as an HTTP response: its status and headers with the relay's own framing.
Response relayedAnswer(const PublicRequest& req, RelayOutcome& outcome) {
  switch (outcome.status) {
    case RelayStatus::timedOut:
      return textAnswer(req, http::status::gateway_timeout, "the tunnel did not answer in time\n");
    case RelayStatus::tunnelGone:
      return textAnswer(req, http::status::bad_gateway, "the tunnel closed before answering\n");
    case RelayStatus::answered:
      break;
  }
  const common::ResponsePayload& r = outcome.response;
  // A final response must carry a three-digit status of 2xx or above; anything else from the
  // tunnel would break the framing of the connection.
  if (r.StatusCode < 200 || r.StatusCode > 999)
    return textAnswer(req, http::status::bad_gateway, "the tunnel sent an invalid answer\n");
  const bool head = req.method() == http::verb::head;
  Response res;
  res.version(req.version());
  res.result(static_cast<unsigned>(r.StatusCode));
  applyResponseHeaders(r.Headers.get(), res.base());
  if (head && r.Headers) {
    // No body follows a HEAD answer, so the upstream's length is the useful one to pass on.
    for (const auto& [name, values] : *r.Headers)
      if (equalsNoCase(name, "content-length") && values && values->size() == 1 && !values->front().empty() &&
          values->front().find_first_not_of("0123456789") == std::string::npos)
        res.set(http::field::content_length, values->front());
  }
  if (!head && r.Body) res.body() = *r.Body;
  res.keep_alive(req.keep_alive());
  frame(res, head);
  return res;
}

asio::awaitable<Response> answer(RelayState& st, PublicRequest& req, const std::string& remoteIp,
                                 std::chrono::steady_clock::time_point started) {
  const std::string method(req.method_string());
  const std::string target(req.target());
  if (target.empty() || target.front() != '/') {
    logRow(st, method, target, 400, started, "—");
    co_return textAnswer(req, http::status::bad_request, "bad request target\n");
  }
  const std::string host(req[http::field::host]);
  const std::string subdomain = subdomainOfHost(host, st.config.domain);
  std::shared_ptr<Tunnel> tunnel = subdomain.empty() ? nullptr : st.registry.Find(subdomain);
  if (!tunnel || !tunnel->open()) {
    logRow(st, method, target, 404, started, "—");
    co_return plainAnswer(req.version(), req.keep_alive(), req.method() == http::verb::head,
                          http::status::not_found, "text/html; charset=utf-8",
                          notFoundPage(subdomain.empty() ? host : subdomain));
  }

  common::RequestPayload payload;
  payload.Method = method;
  payload.Path = target;
  payload.Headers = common::MakeHeaders(requestHeaderMap(req.base()));
  payload.Body = common::MakeBody(std::move(req.body()));
  payload.RemoteIP = remoteIp;
  payload.Timestamp = common::Time::NowLocal();
  RelayOutcome outcome = co_await tunnel->Relay(std::move(payload), st.config.requestTimeout);
  Response res = relayedAnswer(req, outcome);
  logRow(st, method, target, res.result_int(), started, subdomain);
  co_return res;
}

asio::awaitable<void> closeConnection(PlainStream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(kLinger);
  std::size_t drained = 0;
  std::vector<char> sink(16384);
  while (!ec && drained < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    ec = rec;
    drained += n;
  }
  stream.close();
}

asio::awaitable<void> closeConnection(TlsStream& stream) {
  stream.next_layer().expires_after(kLinger);
  co_await stream.async_shutdown(kAwait);
  stream.next_layer().close();
}

// An answer the connection ends with; the request could not be read whole.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const RelayState& st, const PublicRequest& head, http::status status,
                             std::string text, std::chrono::steady_clock::time_point started) {
  logRow(st, head.method_string(), head.target(), static_cast<unsigned>(status), started, "—");
  Response res = plainAnswer(head.version() ? head.version() : 11, false, head.method() == http::verb::head, status,
                             "text/plain; charset=utf-8", std::move(text));
  beast::get_lowest_layer(stream).expires_after(st.config.headerTimeout);
  co_await http::async_write(stream, res, kAwait);
  co_await closeConnection(stream);
}

bool expectsContinue(const PublicRequest& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && equalsNoCase(it->value(), "100-continue");
}

bool isTunnelUpgrade(const PublicRequest& req, const std::string& domain) {
  return beast::websocket::is_upgrade(req) && pathOnly(req.target()) == "/ws" &&
         subdomainOfHost(req[http::field::host], domain).empty();
}

template <class Stream>
asio::awaitable<void> serveHttpImpl(std::shared_ptr<RelayState> state, Stream stream, std::string remoteIp) {
  RelayState& st = *state;
  auto& socket = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(st.config.maxBody);
    socket.expires_after(st.config.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    const auto started = std::chrono::steady_clock::now();
    if (ec == http::error::body_limit) {
      co_await refuse(stream, st, parser.get(), http::status::payload_too_large, "request body too large\n", started);
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await refuse(stream, st, parser.get(), http::status::request_header_fields_too_large,
                      "request header too large\n", started);
      co_return;
    }
    if (ec) {
      // A malformed head gets an answer; a closed, reset or idle connection just ends.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        co_await refuse(stream, st, parser.get(), http::status::bad_request, "bad request\n", started);
      break;
    }
    if (!parser.is_done()) {
      if (expectsContinue(parser.get())) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        socket.expires_after(st.config.headerTimeout);
        auto [cec, cn] = co_await http::async_write(stream, cont, kAwait);
        if (cec) break;
      }
      socket.expires_after(st.config.transferTimeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (bec == http::error::body_limit) {
        co_await refuse(stream, st, parser.get(), http::status::payload_too_large, "request body too large\n",
                        started);
        co_return;
      }
      if (bec) break;
    }
    PublicRequest req = parser.release();
    if (isTunnelUpgrade(req, st.config.domain)) {
      socket.expires_never();
      co_await serveTunnel(std::move(state), std::move(stream), std::move(req));
      co_return;
    }
    // No deadline while the tunnel works on the answer; the relay's own time-out bounds it.
    socket.expires_never();
    Response res = co_await answer(st, req, remoteIp, started);
    const bool keepAlive = res.keep_alive();
    socket.expires_after(st.config.transferTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
    if (wec) co_return;
    if (!keepAlive) break;
  }
  co_await closeConnection(stream);
}

}  // namespace

asio::awaitable<void> serveHttp(std::shared_ptr<RelayState> state, PlainStream stream, std::string remoteIp) {
  return serveHttpImpl(std::move(state), std::move(stream), std::move(remoteIp));
}

asio::awaitable<void> serveHttp(std::shared_ptr<RelayState> state, TlsStream stream, std::string remoteIp) {
  return serveHttpImpl(std::move(state), std::move(stream), std::move(remoteIp));
}

}  // namespace relay
