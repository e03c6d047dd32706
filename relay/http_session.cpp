// Public HTTP connections: each request is answered from the tunnel its Host names, or by the
// relay itself (404, 413, 502, 504); an upgrade to "/ws" on the relay's own name is handed to
// the tunnel side.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "console/request_log.h"
#include "relay/cluster.h"
#include "relay/headers.h"
#include "relay/json_answer.h"
#include "relay/peer_link.h"
#include "relay/streamed_exchange.h"
#include "relay/visit.h"
#include "relay/visitor_watch.h"
#include "relay/not_found_page.h"
#include "relay/subdomains.h"
#include "relay/state.h"
#include "support/completion_tokens.h"
#include "support/http_text.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool MalformedBody(const boost::system::error_code& ec) {
  // Beast's parser reports the visitor's framing in its own category; a connection that ends
  // part way is a departure, and the limits have answers of their own.
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::body_limit && ec != http::error::buffer_overflow;
}

void LogRow(const RelayState& st, std::string_view method, std::string_view path, unsigned status,
            std::chrono::steady_clock::time_point started, std::string_view target) {
  if (!st.config.logRequests) return;
  console::PrintRow(console::TimeOfDay(), method, path, status, MillisSince(started), target);
}

namespace {

using support::kAwait;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What the read buffer may hold while a head is read: the head itself and a little more.
constexpr std::size_t kHeadBufferLimit = kHeaderLimit + 4096;
// While a body is read: see where these are used.
constexpr std::size_t kChunkedBufferLimit = 8192;
constexpr std::size_t kLengthBufferLimit = 64 * 1024;
// After a refused upload the peer may still be sending; its bytes are read and dropped for a
// short while so that it sees the answer rather than a reset.
constexpr std::chrono::seconds kLinger{1};
constexpr std::size_t kLingerBytes = 8u << 20;
// A relay of the cluster that does not take a connection within this is taken as gone.
constexpr std::chrono::seconds kPeerConnectTimeout{3};
constexpr std::string_view kBadFraming = "malformed chunked body\n";
constexpr std::string_view kBusy = "the relay is busy: too much is held for other visitors; try again shortly\n";

using Response = http::response<http::string_body>;

std::string_view PathOnly(std::string_view target) { return target.substr(0, target.find('?')); }

// Framing that the body and status decide. A response to HEAD keeps a Content-Length already
// set but carries no body.
void Frame(Response& res, bool head) {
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

Response PlainAnswer(unsigned version, bool keepAlive, bool head, http::status status, std::string_view contentType,
                     std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (head) res.body().clear();
  return res;
}

Response TextAnswer(const Visit& v, http::status status, std::string text) {
  return PlainAnswer(v.version, v.keepAlive, v.head, status, "text/plain; charset=utf-8", std::move(text));
}

// The tunnel's answer as an HTTP response: its status and headers with the relay's own framing.
Response RelayedAnswer(const Visit& v, RelayOutcome& outcome) {
  switch (outcome.status) {
    case RelayStatus::kTimedOut:
      return TextAnswer(v, http::status::gateway_timeout, "the tunnel did not answer in time\n");
    case RelayStatus::kTunnelGone:
      return TextAnswer(v, http::status::bad_gateway, "the tunnel closed before answering\n");
    case RelayStatus::kAnswered:
      break;
  }
  const common::ResponsePayload& r = outcome.response;
  // A final response must carry a status from 200 to 599; anything else from the tunnel would
  // break the framing of the connection or mean nothing to the visitor. The tunnel's own answers
  // with a usable status are written as they arrive (WriteJsonAnswer), never here.
  if (outcome.answer || r.statusCode < 200 || r.statusCode > 599)
    return TextAnswer(v, http::status::bad_gateway, "the tunnel sent an invalid answer\n");
  const bool head = v.head;
  Response res;
  res.version(v.version);
  res.result(static_cast<unsigned>(r.statusCode));
  ApplyResponseHeaders(r.headers.get(), res.base());
  if (head && r.headers) {
    // No body follows a HEAD answer, so the upstream's length is the useful one to pass on.
    for (const auto& [name, values] : *r.headers)
      if (support::EqualFold(name, "content-length") && values && values->size() == 1 && !values->front().empty() &&
          values->front().find_first_not_of("0123456789") == std::string::npos)
        res.set(http::field::content_length, values->front());
  }
  if (!head && r.body) res.body() = *r.body;
  res.keep_alive(v.keepAlive);
  Frame(res, head);
  return res;
}

// The relay's state for a load balancer's health check; always 200 while it serves.
Response Health(const RelayState& st, const Visit& v) {
  std::string body = "{\"status\":\"ok\",\"tunnels\":" + std::to_string(st.registry.size());
  if (st.cluster) {
    body += ",\"node\":\"" + st.cluster->NodeAddress() + "\",\"redis\":\"" +
            (st.cluster->StoreReachable() ? "up" : "down") + "\"";
  }
  body += "}\n";
  Response res = PlainAnswer(v.version, v.keepAlive, v.head, http::status::ok, "application/json", std::move(body));
  res.set(http::field::cache_control, "no-store");
  return res;
}

Response NotFound(const Visit& v, std::string_view subdomain) {
  return PlainAnswer(v.version, v.keepAlive, v.head, http::status::not_found, "text/html; charset=utf-8",
                     NotFoundPage(subdomain.empty() ? std::string_view(v.host) : subdomain));
}

// Whether the tunnel's answer is one to pass on as it arrives.
bool Streamable(const RelayOutcome& outcome) {
  return outcome.status == RelayStatus::kAnswered && outcome.answer && outcome.answer->status >= 200 &&
         outcome.answer->status <= 599;
}

// The tunnel's answer (its head; the body may still be arriving), or nothing when the visitor
// left before it came.
asio::awaitable<std::optional<RelayOutcome>> RelayToTunnel(RelayState& st, support::AnyStream& stream,
                                                       std::shared_ptr<Tunnel> tunnel, const Visit& v,
                                                       PublicRequest& req, const VisitorOrigin& origin,
                                                       std::chrono::steady_clock::time_point started,
                                                       const std::string& subdomain,
                                                       MemoryBudget::Reservation& bodyShare, beast::flat_buffer& buffer) {
  common::RequestPayload payload;
  payload.method = std::string(req.method_string());
  payload.path = v.target;
  payload.headers = common::MakeHeaders(TunnelRequestHeaders(req.base(), origin));
  payload.body = common::MakeBody(std::move(req.body()));
  payload.remoteIp = std::string(origin.remoteIp);
  payload.timestamp = common::Time::NowLocal();
  using namespace asio::experimental::awaitable_operators;
  auto answer = co_await (tunnel->Relay(std::move(payload), st.config.requestTimeout, [&bodyShare] { bodyShare.Release(); }) ||
                          VisitorLeaves(stream.Socket(), stream.Secure() ? nullptr : &buffer));
  if (answer.index() == 1) {
    // Nobody is left to answer: the request is forgotten and the connection closes at once.
    LogRow(st, req.method_string(), v.target, kVisitorLeft, started, subdomain);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(answer));
}

// TLS: close_notify both ways. TCP: our side is shut, and what the peer still sends is read and
// dropped for a while, so that it sees our last answer rather than a reset.
asio::awaitable<void> CloseConnection(support::AnyStream& stream) {
  stream.ExpiresAfter(kLinger);
  auto [ec] = co_await stream.AsyncShutdown(kAwait);
  if (!stream.Secure()) {
    std::size_t drained = 0;
    std::vector<char> sink(16384);
    while (!ec && drained < kLingerBytes) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
      ec = rec;
      drained += n;
    }
  }
  stream.Close();
}

// An answer the connection ends with; the request could not be read whole.
asio::awaitable<void> Refuse(support::AnyStream& stream, const RelayState& st, const PublicRequest& head,
                             http::status status, std::string text, std::chrono::steady_clock::time_point started) {
  LogRow(st, head.method_string(), head.target(), static_cast<unsigned>(status), started, "—");
  Response res = PlainAnswer(head.version() ? head.version() : 11, false, head.method() == http::verb::head, status,
                             "text/plain; charset=utf-8", std::move(text));
  stream.ExpiresAfter(st.config.headerTimeout);
  co_await http::async_write(stream, res, kAwait);
  co_await CloseConnection(stream);
}

bool ExpectsContinue(const PublicRequest& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && support::EqualFold(it->value(), "100-continue");
}

// The items of every `field` line (see support::ListItems).
std::vector<std::string> FieldItems(const PublicRequest& req, http::field field) {
  std::vector<std::string_view> lines;
  for (auto [it, end] = req.equal_range(field); it != end; ++it) lines.push_back(it->value());
  return support::ListItems(lines);
}

struct Refusal {
  http::status status;
  std::string text;
};

// Reads what routing and framing need from a request head, or the reason to refuse it (and to
// close the connection, since the message's end can no longer be trusted).
std::optional<Refusal> ReadVisit(const PublicRequest& req, bool chunked, std::uint64_t contentLength,
                                 Visit& v) {
  v.version = req.version();
  v.head = req.method() == http::verb::head;
  const std::vector<std::string> connection = FieldItems(req, http::field::connection);
  const auto listed = [&](std::string_view token) {
    return std::find(connection.begin(), connection.end(), token) != connection.end();
  };
  v.keepAlive = !listed("close") && (v.version >= 11 || listed("keep-alive"));

  if (req.count(http::field::transfer_encoding) > 0) {
    // Only "chunked" marks where the body ends; with any other final coding (or on HTTP/1.0,
    // which has no chunked coding) the body's end is unknown and what follows it could be read
    // as another request.
    if (v.version < 11) return Refusal{http::status::bad_request, "Transfer-Encoding on HTTP/1.0\n"};
    const std::vector<std::string> codings = FieldItems(req, http::field::transfer_encoding);
    if (codings.empty() || codings.back() != "chunked" || !chunked)
      return Refusal{http::status::bad_request, "the final transfer coding must be chunked\n"};
    if (codings.size() > 1) return Refusal{http::status::not_implemented, "unsupported transfer coding\n"};
  }
  v.bodyAnnounced = chunked || contentLength > 0;

  // One Host line, holding a host and an optional port and nothing else (RFC 9112 §3.2): a
  // second line, even an identical one, or "name:port/x" could be read one way here and
  // another way by the app.
  std::optional<std::string_view> hostLine;
  for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) {
    if (hostLine) return Refusal{http::status::bad_request, "more than one Host line\n"};
    hostLine = it->value();
  }
  if (!hostLine && v.version >= 11) return Refusal{http::status::bad_request, "missing Host\n"};
  if (hostLine && !IsValidHostValue(*hostLine)) return Refusal{http::status::bad_request, "invalid Host\n"};
  v.host = std::string(hostLine.value_or(std::string_view()));

  const std::string_view target = req.target();
  if (!target.empty() && target.front() == '/') {
    v.target = std::string(target);
    return std::nullopt;
  }
  // Absolute form: the authority in the target names the host, whatever the Host line says.
  std::string_view rest;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (target.size() >= scheme.size() && support::EqualFold(target.substr(0, scheme.size()), scheme)) {
      rest = target.substr(scheme.size());
      break;
    }
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.empty() || !IsValidHostValue(authority))
    return Refusal{http::status::bad_request, "bad request target\n"};
  v.host = std::string(authority);
  const std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (path.starts_with('#')) v.target = "/";
  else v.target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return std::nullopt;
}

// A WebSocket upgrade, or a request for an event stream (what EventSource sends): answers that
// never end, which the JSON protocol, holding each body whole, cannot pass.
bool JsonCannotCarry(const PublicRequest& req) {
  if (beast::websocket::is_upgrade(req)) return true;
  for (const std::string& type : FieldItems(req, http::field::accept))
    if (type.starts_with("text/event-stream")) return true;
  return false;
}

// Drops every field after the first `count`: the parser appends trailer fields to the header,
// and a trailer is no header (a Cookie or second Host in it must not reach the app as one).
void DropTrailers(PublicRequest& req, std::size_t count) {
  auto it = req.begin();
  for (std::size_t i = 0; i < count && it != req.end(); ++i) ++it;
  while (it != req.end()) it = req.erase(it);
}

// How a connection goes on after one request.
enum class Next { kNextRequest, kClose, kEnd, kUpgrade };

// One routed request, from its head in `parser` to the answer written: the exchange with
// `tunnel`, or for an upgrade to the tunnel endpoint (`tunnel` null) the reading of the request,
// which comes back in `upgradeRequest`. Runs on the tunnel's loop: the connection's own loop
// waits meanwhile and touches nothing of it.
asio::awaitable<Next> ExchangeWithTunnel(RelayState& st, support::AnyStream& stream, beast::flat_buffer& buffer,
                                         PublicRequestParser& parser, Visit& visit, std::shared_ptr<Tunnel> tunnel,
                                         bool upgrade, const ConnectionOrigin& from, const std::string& subdomain,
                                         std::chrono::steady_clock::time_point started, PublicRequest& upgradeRequest,
                                         MemoryBudget::Reservation& share) {
  // Right after registration the client may be switching to the multiplexed protocol; what
  // the JSON protocol cannot carry (a WebSocket, an event stream) waits to learn, the rest
  // goes on at once.
  if (!upgrade && JsonCannotCarry(parser.get())) co_await tunnel->WaitForSwitch();
  if (TunnelStreams* streams = upgrade ? nullptr : tunnel->Streams()) {
    // The tunnel's multiplexed connection: the body streams through as it comes.
    const bool webSocket = beast::websocket::is_upgrade(parser.get()) && parser.is_done() &&
                           !parser.get()[http::field::sec_websocket_key].empty();
    stream.ExpiresNever();
    const VisitorOrigin origin{from.remoteIp, from.scheme, visit.host};
    const StreamedOutcome outcome = co_await ExchangeStreamed(st, stream, buffer, parser, *streams, visit, origin,
                                                              webSocket, subdomain, started, share);
    using Failure = StreamedOutcome::Failure;
    if (outcome.failure == Failure::kNone) {
      if (!outcome.keepAlive) co_return Next::kClose;
      co_return Next::kNextRequest;
    }
    if (outcome.failure == Failure::kVisitorLeft) co_return Next::kEnd;
    if (outcome.failure == Failure::kBusy) {
      share.Release();  // the head is not held while the refusal lingers
      co_await Refuse(stream, st, parser.get(), http::status::service_unavailable, std::string(kBusy), started);
      co_return Next::kEnd;
    }
    if (outcome.failure == Failure::kBodyTooLarge) {
      co_await Refuse(stream, st, parser.get(), http::status::payload_too_large, "request body too large\n", started);
      co_return Next::kEnd;
    }
    if (outcome.failure == Failure::kBodyMalformed) {
      co_await Refuse(stream, st, parser.get(), http::status::bad_request, "chunk line or trailer block too large\n",
                      started);
      co_return Next::kEnd;
    }
    if (outcome.failure == Failure::kBodyBadFraming) {
      co_await Refuse(stream, st, parser.get(), http::status::bad_request, std::string(kBadFraming), started);
      co_return Next::kEnd;
    }
    RelayOutcome failed{outcome.failure == Failure::kTimedOut ? RelayStatus::kTimedOut : RelayStatus::kTunnelGone,
                        {}};
    if (outcome.failure == Failure::kInvalidAnswer) failed = RelayOutcome{RelayStatus::kAnswered, {}};
    visit.keepAlive = false;
    Response res = RelayedAnswer(visit, failed);
    LogRow(st, parser.get().method_string(), visit.target, res.result_int(), started, subdomain);
    stream.ExpiresAfter(st.config.transferTimeout);
    co_await http::async_write(stream, res, kAwait);
    co_return Next::kClose;
  }
  const std::size_t headerFields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
  // The body counts against the relay-wide budget, with the head, while it is read and until its
  // tunnel's queue takes it: an announced length up front, a chunked one as it grows.
  const std::uint64_t headBytes = share.Held();
  if (!parser.is_done()) {
    if (!share.GrowTo(headBytes + parser.content_length().value_or(0))) {
      co_await Refuse(stream, st, parser.get(), http::status::service_unavailable, std::string(kBusy), started);
      co_return Next::kEnd;
    }
    if (ExpectsContinue(parser.get())) {
      // The announced length is within the limit here: a larger one failed the head read.
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      stream.ExpiresAfter(st.config.headerTimeout);
      auto [cec, cn] = co_await http::async_write(stream, cont, kAwait);
      if (cec) co_return Next::kClose;
    }
    // A chunked body's buffer holds at most one chunk-size line with its extensions, or the
    // trailer block; a body of known length has no such lines and is read in larger pieces.
    buffer.max_size(parser.chunked() ? kChunkedBufferLimit : kLengthBufferLimit);
    stream.ExpiresAfter(st.config.transferTimeout);
    beast::error_code bec;
    bool overBudget = false;
    while (!bec && !parser.is_done()) {
      auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, kAwait);
      bec = rec;
      overBudget = !share.GrowTo(headBytes + parser.get().body().size());
      if (overBudget) break;
    }
    if (overBudget) {
      co_await Refuse(stream, st, parser.get(), http::status::service_unavailable, std::string(kBusy), started);
      co_return Next::kEnd;
    }
    if (bec == http::error::body_limit) {
      co_await Refuse(stream, st, parser.get(), http::status::payload_too_large, "request body too large\n",
                      started);
      co_return Next::kEnd;
    }
    if (bec == http::error::buffer_overflow) {
      co_await Refuse(stream, st, parser.get(), http::status::bad_request,
                      "chunk line or trailer block too large\n", started);
      co_return Next::kEnd;
    }
    if (MalformedBody(bec)) {
      co_await Refuse(stream, st, parser.get(), http::status::bad_request, std::string(kBadFraming), started);
      co_return Next::kEnd;
    }
    if (bec) co_return Next::kClose;
  }
  PublicRequest req = parser.release();
  DropTrailers(req, headerFields);
  if (upgrade) {
    upgradeRequest = std::move(req);
    co_return Next::kUpgrade;
  }
  // No deadline while the tunnel works on the answer; the relay's own time-out bounds it.
  stream.ExpiresNever();
  const VisitorOrigin origin{from.remoteIp, from.scheme, visit.host};
  std::optional<RelayOutcome> outcome =
      co_await RelayToTunnel(st, stream, std::move(tunnel), visit, req, origin, started, subdomain, share, buffer);
  if (!outcome) co_return Next::kEnd;
  if (Streamable(*outcome)) {
    LogRow(st, req.method_string(), visit.target, static_cast<unsigned>(outcome->answer->status), started, subdomain);
    bool keepAlive = visit.keepAlive;
    // An answer cut short ends the connection at once: nothing after it could be trusted.
    if (!co_await WriteJsonAnswer(st, stream, *outcome->answer, visit, keepAlive)) co_return Next::kEnd;
    co_return keepAlive ? Next::kNextRequest : Next::kClose;
  }
  Response res = RelayedAnswer(visit, *outcome);
  LogRow(st, req.method_string(), visit.target, res.result_int(), started, subdomain);
  const bool keepAlive = res.keep_alive();
  stream.ExpiresAfter(st.config.transferTimeout);
  auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
  if (wec) co_return Next::kEnd;
  if (!keepAlive) co_return Next::kClose;
  co_return Next::kNextRequest;
}

// A visitor's connection as one piece, handed whole to the loop of the tunnel it talks to and
// back: while it is away, the loop it came from holds nothing of it.
struct PublicConnection {
  PublicConnection(support::AnyStream s, ConnectionOrigin f, ConnectionLimits::Slot sl)
      : stream(std::move(s)), buffer(kHeadBufferLimit), from(std::move(f)), slot(std::move(sl)) {}
  support::AnyStream stream;
  // Empty, holding no storage, while the connection waits for a request; it grows to what a
  // head needs and is cut back to the bytes past the head once the head is parsed.
  beast::flat_buffer buffer;
  ConnectionOrigin from;
  ConnectionLimits::Slot slot;  // counts the connection against the caps until it ends
};

// One request as its head was read and routed, handed over with its connection.
struct RoutedRequest {
  PublicRequestParser parser;
  Visit visit;
  std::string subdomain;
  bool upgrade = false;
  std::chrono::steady_clock::time_point started;
  PublicRequest upgradeRequest;  // an upgrade to the tunnel endpoint, read whole
  // The exchange's part of the memory budget: its head while it waits for its tunnel, and a
  // body the relay reads whole.
  MemoryBudget::Reservation share;
};

struct Handback {
  Next next = Next::kEnd;
  std::unique_ptr<PublicConnection> conn;
  std::unique_ptr<RoutedRequest> request;
};

// The exchange, owning the connection and the request for as long as it runs, on whichever loop
// runs it; both come back with the outcome. Should that loop end first, they end with it.
asio::awaitable<Handback> Exchange(std::shared_ptr<RelayState> state, std::unique_ptr<PublicConnection> conn,
                                   std::unique_ptr<RoutedRequest> request, std::shared_ptr<Tunnel> tunnel) {
  RoutedRequest& r = *request;
  const Next next = co_await ExchangeWithTunnel(*state, conn->stream, conn->buffer, r.parser, r.visit,
                                                std::move(tunnel), r.upgrade, conn->from, r.subdomain, r.started,
                                                r.upgradeRequest, r.share);
  co_return Handback{next, std::move(conn), std::move(request)};
}

// Waits, holding no parser and no buffer, until the visitor's next request begins to arrive;
// false when nothing came before `deadline` (the connection has been idle too long) or the wait
// failed. Most open connections spend most of their time here, so this is what an idle
// connection costs. Only a plain connection waits this way: a TLS stream may already hold
// decrypted bytes that no readiness of the socket would show, so it goes straight to reading.
asio::awaitable<bool> AwaitRequest(PublicConnection& conn, std::chrono::steady_clock::time_point deadline) {
  if (conn.buffer.size() > 0 || conn.stream.Secure()) co_return true;
  conn.buffer.shrink_to_fit();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [order, readable, expired] =
      co_await asio::experimental::make_parallel_group(
          conn.stream.Socket().async_wait(asio::ip::tcp::socket::wait_read, asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  co_return order[0] == 0 && !readable;
}

// A request for a name another relay of the cluster holds: the connection goes there whole,
// head included. True when it went; otherwise the name is forgotten and the visitor has had
// its 502. Apart from the request's own coroutine, whose frame lives while its head waits for
// a tunnel.
asio::awaitable<bool> PassToHolder(RelayState& st, PublicConnection& conn, const PublicRequest& head, Visit& visit,
                                   const std::string& subdomain, const std::string& holder,
                                   std::chrono::steady_clock::time_point started) {
  Notice(st, "forwarding a connection from " + conn.from.remoteIp + " for " + subdomain + " to relay " + holder);
  std::ostringstream text;
  text << head.base();
  const std::string preamble = PeerPreamble(st.cluster->Proof(), conn.from.remoteIp, conn.from.scheme);
  const support::Error failed =
      co_await PassConnection(conn.stream, conn.buffer, holder, preamble, text.str(), kPeerConnectTimeout);
  if (!failed) co_return true;
  st.cluster->Forget(subdomain);
  Notice(st, "forwarding for " + subdomain + " failed: " + failed.message());
  visit.keepAlive = false;
  Response res = TextAnswer(visit, http::status::bad_gateway, "the relay holding this name cannot be reached\n");
  LogRow(st, head.method_string(), visit.target, res.result_int(), started, subdomain);
  conn.stream.ExpiresAfter(st.config.transferTimeout);
  co_await http::async_write(conn.stream, res, kAwait);
  co_return false;
}

// What a refusal's log row and answer need of a head: its method, target and version.
PublicRequest NamedPart(const PublicRequest& head) {
  PublicRequest named;
  named.version(head.version());
  if (head.method() != http::verb::unknown) named.method(head.method());
  else if (!head.method_string().empty()) named.method_string(head.method_string());
  named.target(head.target());
  return named;
}

// An answer the relay gives itself (health, 404) on a connection that may go on.
asio::awaitable<Next> AnswerHere(const RelayState& st, support::AnyStream& stream, Response res, bool keepAlive) {
  stream.ExpiresAfter(st.config.transferTimeout);
  auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
  if (wec) co_return Next::kEnd;
  co_return keepAlive ? Next::kNextRequest : Next::kClose;
}

// One request of a connection, from its head (which must be read by `headDeadline`) to its
// answer; what the connection does next comes back. `conn` may go to another loop and back
// while the exchange runs. A tunnel connection is served here to its end (kEnd).
asio::awaitable<Next> ServeRequest(std::shared_ptr<RelayState> state, std::size_t loop,
                                   std::unique_ptr<PublicConnection>& conn,
                                   std::chrono::steady_clock::time_point headDeadline) {
  RelayState& st = *state;
  const auto ownExecutor = co_await asio::this_coro::executor;
  // The connection's object stays where it is while it is handed over and back, so these name it
  // throughout; nothing here touches it while an exchange on another loop owns it.
  support::AnyStream& stream = conn->stream;
  beast::flat_buffer& buffer = conn->buffer;
  const ConnectionOrigin& from = conn->from;
  auto request = std::make_unique<RoutedRequest>();
  PublicRequestParser& parser = request->parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(st.config.maxBody);
  buffer.max_size(kHeadBufferLimit);
  stream.ExpiresAt(headDeadline);
  // The head counts in the memory budget while it is read, by the room its buffer takes, so a
  // crowd of large heads cannot hold more than the budget gives however slowly they come.
  request->share = st.memory->Open();
  beast::error_code ec;
  std::size_t n = 0;
  bool overBudget = false;
  while (!ec && !parser.is_header_done()) {
    auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, kAwait);
    ec = rec;
    n += rn;
    overBudget = !request->share.GrowTo(buffer.capacity());
    if (overBudget) break;
  }
  const auto started = std::chrono::steady_clock::now();
  if (overBudget) {
    // Nothing of the head is kept while the refusal lingers: only what its log row names.
    PublicRequest named = NamedPart(parser.get());
    request.reset();
    buffer.clear();
    buffer.shrink_to_fit();
    co_await Refuse(stream, st, named, http::status::service_unavailable, std::string(kBusy), started);
    co_return Next::kEnd;
  }
  // The head now lives in the parser's fields alone: the buffer keeps only what came after it
  // (the start of a body, a pipelined request), not the room a large head needed. What stays
  // counted is the head's own size, while it waits for its tunnel.
  buffer.shrink_to_fit();
  request->share.Release();
  if (ec == http::error::body_limit) {
    co_await Refuse(stream, st, parser.get(), http::status::payload_too_large, "request body too large\n", started);
    co_return Next::kEnd;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    co_await Refuse(stream, st, parser.get(), http::status::request_header_fields_too_large,
                    "request header too large\n", started);
    co_return Next::kEnd;
  }
  if (ec) {
    // A malformed head gets an answer; a closed, reset or idle connection just ends.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      co_await Refuse(stream, st, parser.get(), http::status::bad_request, "bad request\n", started);
    co_return Next::kClose;
  }
  Visit& visit = request->visit;
  if (const auto refusal = ReadVisit(parser.get(), parser.chunked(), parser.content_length().value_or(0), visit)) {
    co_await Refuse(stream, st, parser.get(), refusal->status, refusal->text, started);
    co_return Next::kEnd;
  }
  const bool upgrade = beast::websocket::is_upgrade(parser.get()) && PathOnly(visit.target) == "/ws" &&
                       SubdomainOfHost(visit.host, st.config.domain).empty();
  // Routed on the head: a visitor with no tunnel to talk to sends no body to the relay.
  request->subdomain = SubdomainOfHost(visit.host, st.config.domain);
  const std::string& subdomain = request->subdomain;
  std::shared_ptr<Tunnel> tunnel = subdomain.empty() ? nullptr : st.registry.Route(loop, subdomain);
  if (subdomain.empty() && !upgrade && PathOnly(visit.target) == "/healthz") {
    // For load balancers: the relay accepts and serves.
    if (visit.bodyAnnounced) visit.keepAlive = false;
    Response res = Health(st, visit);
    LogRow(st, parser.get().method_string(), visit.target, res.result_int(), started, "—");
    co_return co_await AnswerHere(st, stream, std::move(res), visit.keepAlive);
  }
  if (!upgrade && (!tunnel || !tunnel->Open()) && st.cluster && !from.fromPeer && !subdomain.empty()) {
    // Another relay of the cluster may hold the name.
    if (std::optional<std::string> holder = co_await st.cluster->HolderElsewhere(subdomain)) {
      const bool passed = co_await PassToHolder(st, *conn, parser.get(), visit, subdomain, *holder, started);
      co_return passed ? Next::kEnd : Next::kClose;
    }
  }
  if (!upgrade && (!tunnel || !tunnel->Open())) {
    LogRow(st, parser.get().method_string(), visit.target, 404, started, "—");
    // An announced body is never read: the connection ends after the answer.
    if (visit.bodyAnnounced) visit.keepAlive = false;
    co_return co_await AnswerHere(st, stream, NotFound(visit, subdomain), visit.keepAlive);
  }
  if (tunnel) {
    if (!request->share.GrowTo(n)) {
      co_await Refuse(stream, st, parser.get(), http::status::service_unavailable, std::string(kBusy), started);
      co_return Next::kEnd;
    }
  }
  // The exchange runs on the tunnel's loop, where everything of the tunnel lives, and the
  // connection goes there whole; this loop waits for it to come back and reads the next request.
  request->upgrade = upgrade;
  request->started = started;
  Handback back;
  if (tunnel && tunnel->Executor() != ownExecutor) {
    const asio::any_io_executor there = tunnel->Executor();
    back = co_await asio::co_spawn(there, Exchange(state, std::move(conn), std::move(request), std::move(tunnel)),
                                   asio::use_awaitable);
  } else {
    back = co_await Exchange(state, std::move(conn), std::move(request), std::move(tunnel));
  }
  conn = std::move(back.conn);
  if (back.next == Next::kUpgrade) {
    stream.ExpiresNever();
    co_await ServeTunnel(std::move(state), std::move(stream), std::move(back.request->upgradeRequest));
    co_return Next::kEnd;
  }
  co_return back.next;
}

}  // namespace

// Kept small: an idle connection holds only this frame, its connection object and the wait in
// AwaitRequest; each request's state lives in ServeRequest's frame while it is served.
asio::awaitable<void> ServeHttp(std::shared_ptr<RelayState> state, std::size_t loop, support::AnyStream visitor,
                               ConnectionOrigin origin, ConnectionLimits::Slot slot) {
  auto conn = std::make_unique<PublicConnection>(std::move(visitor), std::move(origin), std::move(slot));
  if (!conn->from.pending.empty()) {
    const std::string& pending = conn->from.pending;
    const std::size_t n = asio::buffer_copy(conn->buffer.prepare(pending.size()), asio::buffer(pending));
    conn->buffer.commit(n);
    conn->from.pending = std::string();
  }
  for (;;) {
    // The head must be whole within the time-out from when the connection began to wait for it.
    const auto headDeadline = std::chrono::steady_clock::now() + state->config.headerTimeout;
    if (!co_await AwaitRequest(*conn, headDeadline)) {
      // Nothing was said: there is no answer to wait behind, and no linger (with its read
      // buffer) is owed.
      conn->stream.Close();
      co_return;
    }
    const Next next = co_await ServeRequest(state, loop, conn, headDeadline);
    if (next == Next::kNextRequest) continue;
    if (next == Next::kClose) break;
    co_return;
  }
  co_await CloseConnection(conn->stream);
}

}  // namespace relay
