// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive: the
// frame's own operator new and delete are paired).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/streamed_exchange.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/json_writer.h"
#include "relay/answer_writer.h"
#include "relay/visitor_watch.h"
#include "support/completion_tokens.h"
#include "support/early_answer.h"
#include "support/http_text.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using support::BytePipe;
using support::kAwait;
using Failure = StreamedOutcome::Failure;

namespace {

// What a visitor's body may hold on its way into its stream: a few small buffers, as the tunnel's
// window lets the bytes on as fast as the upstream takes them.
constexpr std::size_t kUploadPipeBytes = 16 * 1024;
// The most of a WebSocket's bytes written to the visitor in one write.
constexpr std::size_t kWritePiece = 16 * 1024;
// One read of a WebSocket visitor's bytes.
constexpr std::size_t kSocketRead = 16 * 1024;
// While a body is read, the buffer holds at most one chunk-size line or the trailer block
// (chunked), or one piece of the body (known length).
constexpr std::size_t kChunkedBufferLimit = 8192;
constexpr std::size_t kLengthBufferLimit = 16 * 1024;
// What an upload (or the visitor's direction of an upgraded connection) holds at most, counted in
// the relay's memory budget for as long as it runs: the pipe, one piece beyond it, the read buffer.
constexpr std::size_t kUploadShare = kUploadPipeBytes + 2 * std::max(kLengthBufferLimit, kSocketRead);
// After the tunnel's side of a WebSocket ends, the visitor's side is given this long to end too.
constexpr std::chrono::seconds kUpgradeLinger{5};

// Set once; any number may wait for it.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const noexcept { return set_; }
  // Ends when set, or when the wait itself is cancelled (the other side of a race won): the
  // timer never expires, and only Set or that cancellation ends the one wait.
  asio::awaitable<void> Wait() {
    if (set_) co_return;
    co_await timer_.async_wait(kAwait);
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// What the visitor's side (body upload, then the watch for its leaving) and the answer's side
// of one exchange share.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor)
      : answered(executor), visitorDone(executor), headTimer(executor) {}
  std::shared_ptr<TunnelStream> tunnelStream;
  std::shared_ptr<BytePipe> requestBody;  // null: the request has no body
  Signal answered;     // the answer's side is done: the watch ends
  Signal visitorDone;  // the visitor's side no longer touches the connection
  bool bodyComplete = false;
  bool bodyTooLarge = false;
  bool bodyMalformed = false;
  bool bodyBadFraming = false;
  bool visitorLeft = false;
  bool timedOut = false;
  // Set once the tunnel has the whole answer while the visitor's body still comes: the rest is
  // read and dropped under these bounds (see support/early_answer.h).
  std::optional<support::DrainDeadline> drain;
  // The answer's head is due within the relay's time-out of the body's last byte.
  asio::steady_timer headTimer;
  std::chrono::steady_clock::time_point bodyMovedAt = std::chrono::steady_clock::now();
};

// The time-out of the answer's head: while the visitor's body still moves it is pushed on, so a
// large upload is not cut off for taking long; a body that stalls for the time-out ends it.
void ArmHeadTimer(const std::shared_ptr<Exchange>& ex, std::chrono::milliseconds timeout) {
  ex->headTimer.async_wait([ex, timeout](boost::system::error_code ec) {
    if (ec) return;
    const auto next = ex->bodyMovedAt + timeout;
    if (ex->requestBody && !ex->bodyComplete && !ex->visitorDone.IsSet() &&
        next > std::chrono::steady_clock::now()) {
      ex->headTimer.expires_at(next);
      ArmHeadTimer(ex, timeout);
      return;
    }
    ex->timedOut = true;
    ex->tunnelStream->Cancel();
  });
}

HeaderList RequestHead(const PublicRequest& req, const Visit& visit, const VisitorOrigin& origin, bool upgrade) {
  HeaderList head;
  // An upgrade travels as an extended CONNECT (RFC 8441); the far end makes its own handshake.
  head.emplace_back(":method", upgrade ? std::string("CONNECT") : std::string(req.method_string()));
  if (upgrade) head.emplace_back(":protocol", "websocket");
  head.emplace_back(":scheme", std::string(origin.scheme));
  head.emplace_back(":authority", visit.host);
  head.emplace_back(":path", visit.target);
  for (const auto& [name, values] : TunnelRequestHeaders(req.base(), origin)) {
    const std::string lower = support::AsciiLower(name);
    if (lower == "host" || !values) continue;  // :authority carries it
    if (upgrade && (lower == "sec-websocket-key" || lower == "sec-websocket-version" || lower == "content-length"))
      continue;
    for (const std::string& value : *values) head.emplace_back(lower, value);
  }
  return head;
}

std::optional<std::uint64_t> ContentLength(const HeaderList& fields) {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : fields)
    if (name == "content-length") values.push_back(value);
  return UsableContentLength(values);
}

// The answer's fields as the visitor receives them: hop-by-hop and framing headers are the
// relay's own.
void ApplyFields(const HeaderList& fields, http::fields& out) {
  common::HeaderMap map;
  for (const auto& [name, value] : fields) {
    common::HeaderValues& values = map[name];
    if (!values) values.emplace();
    values->push_back(value);
  }
  ApplyResponseHeaders(&map, out);
}

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string input = std::string(key) + std::string(kGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string accept;
  common::AppendBase64(accept, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return accept;
}

// The visitor's side: its body into the stream as it arrives, then a watch for its leaving
// until the answer is done.
asio::awaitable<void> VisitorSide(std::shared_ptr<Exchange> ex, const RelayState& st, support::AnyStream& stream,
                                  beast::flat_buffer& buffer, PublicRequestParser& parser, bool readBody) {
  bool failed = false;
  if (readBody) {
    BytePipe& pipe = *ex->requestBody;
    buffer.max_size(parser.chunked() ? kChunkedBufferLimit : kLengthBufferLimit);
    // Beast sizes each read by the buffer's spare room (512 bytes at the least): without room a
    // body, a drained one included, goes through in reads of a few hundred bytes.
    buffer.reserve(buffer.max_size());
    while (!parser.is_done()) {
      stream.ExpiresAfter(st.config.transferTimeout);
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kAwait);
      (void)n;
      // The parser appends to the body; what it holds is passed on and the string emptied.
      std::string piece = std::move(parser.get().body());
      parser.get().body().clear();
      if (!piece.empty()) ex->bodyMovedAt = std::chrono::steady_clock::now();
      if (!piece.empty() && ex->drain) ex->drain->Moved();
      if (!piece.empty() && !ex->drain && !co_await pipe.Write(piece)) {
        // The stream ended: nobody takes the rest. After a whole answer it is dropped as it
        // comes, and the connection stays in step; otherwise the connection ends.
        if (!ex->tunnelStream->EndedWhole()) {
          failed = true;
          break;
        }
        ex->drain.emplace();
      }
      if (ec && ex->drain) {
        failed = true;  // the drain was cut off, or the visitor left after its answer
        break;
      }
      if (ec) {
        ex->bodyTooLarge = ec == http::error::body_limit;
        ex->bodyMalformed = ec == http::error::buffer_overflow;
        ex->bodyBadFraming = MalformedBody(ec);
        // A read the relay cut itself (the answer or the time-out came first) is no departure.
        ex->visitorLeft = !ex->bodyTooLarge && !ex->bodyMalformed && !ex->bodyBadFraming &&
                          ec != asio::error::operation_aborted;
        pipe.Abort("the visitor's body ended early: " + ec.message());
        failed = true;
        break;
      }
    }
    if (!failed) {
      ex->bodyComplete = true;
      pipe.Finish();
    }
  }
  if (!failed && !ex->answered.IsSet()) {
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (VisitorLeaves(stream.Socket(), stream.Secure() ? nullptr : &buffer) || ex->answered.Wait());
    // The answer's side cuts the watch when it is done, and that cut can complete before the
    // answer's own signal does: only a watch that saw the connection end is a departure.
    if (which.index() == 0 && std::get<0>(which) && !ex->answered.IsSet()) {
      ex->visitorLeft = true;
      ex->tunnelStream->Cancel();
    }
  }
  ex->visitorDone.Set();
}

// The answer's side is done: the visitor's side stops too. A body still being read is cut off
// (the connection then ends), unless the answer was whole (`drain`): then the rest is read and
// dropped while it keeps coming, within the drain's bounds.
asio::awaitable<void> EndVisitorSide(Exchange& ex, support::AnyStream& stream, bool drain = false) {
  ex.answered.Set();
  if (drain && !ex.visitorDone.IsSet() && ex.requestBody && !ex.bodyComplete) {
    using namespace asio::experimental::awaitable_operators;
    if (!ex.drain) ex.drain.emplace();
    asio::steady_timer bound(co_await asio::this_coro::executor);
    while (!ex.visitorDone.IsSet() && !ex.drain->Passed()) {
      bound.expires_at(ex.drain->Until());
      co_await (ex.visitorDone.Wait() || bound.async_wait(kAwait));
    }
  }
  if (!ex.visitorDone.IsSet() && ex.requestBody && !ex.bodyComplete) {
    boost::system::error_code ignored;
    stream.Socket().cancel(ignored);
  }
  co_await ex.visitorDone.Wait();
}

// The answer's head and body as the tunnel sends them. Returns whether it was written whole.
asio::awaitable<bool> WriteAnswer(const RelayState& st, support::AnyStream& stream, TunnelStream& ts,
                                  const Visit& visit, bool& keepAlive) {
  AnswerHead res{static_cast<http::status>(ts.Status()), visit.version};
  ApplyFields(ts.Fields(), res.base());
  const std::optional<std::uint64_t> length = ContentLength(ts.Fields());
  const AnswerFraming framing = FrameAnswer(res, visit, length, length, keepAlive);
  if (!framing.bodyAllowed) ts.Body().Cancel();  // nothing of a body is read
  co_return co_await WriteAnswerBody(st, stream, res, ts.Body(), framing);
}

// What the two directions of an upgraded connection and the watch over them share.
struct Upgraded {
  explicit Upgraded(const asio::any_io_executor& executor)
      : toTunnelDone(executor), watchDone(executor), watchWake(executor) {}
  Signal toTunnelDone;  // the visitor's direction no longer touches the connection
  Signal watchDone;
  asio::steady_timer watchWake;  // cancelled to make the watch look again
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  // The visitor's bytes wait for room in the stream: nothing reads its side meanwhile.
  bool toTunnelBlocked = false;
  // When the visitor was first seen to have sent its last byte.
  std::optional<std::chrono::steady_clock::time_point> visitorFinishedAt;
  bool ended = false;  // both directions are done: the watch stops
};

void VisitorFinished(Upgraded& up) {
  if (up.visitorFinishedAt) return;
  up.visitorFinishedAt = std::chrono::steady_clock::now();
  up.watchWake.cancel();
}

// One piece of the visitor's bytes into the stream. While the stream has no room, nothing reads
// the visitor's side, so a visitor that leaves would go unnoticed: the watch looks at the
// connection's state meanwhile.
asio::awaitable<bool> WriteToTunnel(BytePipe& pipe, Upgraded& up, std::string_view bytes) {
  up.lastMoved = std::chrono::steady_clock::now();
  if (pipe.Room() > 0) co_return co_await pipe.Write(bytes);
  up.toTunnelBlocked = true;
  up.watchWake.cancel();
  const bool written = co_await pipe.Write(bytes);
  up.toTunnelBlocked = false;
  co_return written;
}

// The visitor's bytes after the switch, into the stream; bytes that came with the head first.
asio::awaitable<void> PumpToTunnel(std::shared_ptr<Exchange> ex, std::shared_ptr<Upgraded> up,
                                   support::AnyStream& stream, beast::flat_buffer& buffer) {
  BytePipe& pipe = *ex->requestBody;
  bool open = true;
  if (buffer.size() > 0) {
    const std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    open = co_await WriteToTunnel(pipe, *up, early);
  }
  std::vector<char> chunk(kSocketRead);
  while (open) {
    // A WebSocket may be quiet for as long as its ends like, up to the idle limit the watch keeps.
    stream.ExpiresNever();
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    if (n > 0) open = co_await WriteToTunnel(pipe, *up, std::string_view(chunk.data(), n));
    if (ec) {
      if (ec == asio::error::eof) {
        pipe.Finish();
        VisitorFinished(*up);
      } else {
        pipe.Abort("the visitor's connection failed: " + ec.message());
      }
      break;
    }
  }
  up->toTunnelDone.Set();
}

// Ends an upgraded connection that carried nothing either way for the idle limit, whose visitor
// went away while its bytes waited for room, or whose visitor ended its side and was given a
// moment for the app to end its own.
asio::awaitable<void> WatchUpgraded(std::shared_ptr<Exchange> ex, std::shared_ptr<Upgraded> up,
                                    support::AnyStream& stream, std::chrono::milliseconds idleLimit) {
  // How often the connection's state is looked at while the visitor's bytes wait.
  constexpr std::chrono::milliseconds kBlockedPoll{250};
  while (!up->ended) {
    const auto now = std::chrono::steady_clock::now();
    if (up->toTunnelBlocked) {
      const PeerState peer = PeekPeerState(stream.Socket());
      if (peer == PeerState::kGone) break;
      if (peer == PeerState::kFinished) VisitorFinished(*up);
    }
    if (now >= up->lastMoved + idleLimit) break;
    if (up->visitorFinishedAt && now >= *up->visitorFinishedAt + kUpgradeLinger) break;
    auto wakeAt = up->lastMoved + idleLimit;
    if (up->visitorFinishedAt) wakeAt = std::min(wakeAt, *up->visitorFinishedAt + kUpgradeLinger);
    if (up->toTunnelBlocked) wakeAt = std::min(wakeAt, now + kBlockedPoll);
    up->watchWake.expires_at(wakeAt);
    co_await up->watchWake.async_wait(kAwait);
  }
  if (!up->ended) {
    ex->tunnelStream->Cancel();
    stream.Close();
  }
  up->watchDone.Set();
}

// A WebSocket the upstream accepted: the 101 to the visitor, then bytes both ways until both
// directions end.
asio::awaitable<void> ServeUpgraded(std::shared_ptr<Exchange> ex, const RelayState& st, support::AnyStream& stream,
                                    beast::flat_buffer& buffer, const PublicRequest& req) {
  TunnelStream& ts = *ex->tunnelStream;
  http::response<http::empty_body> res{http::status::switching_protocols, 11};
  // The upstream's own fields (a subprotocol, extensions), but the accept key is the one that
  // answers this visitor's key.
  HeaderList kept;
  for (const auto& [name, value] : ts.Fields())
    if (name != "sec-websocket-accept") kept.emplace_back(name, value);
  ApplyFields(kept, res.base());
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, WebSocketAccept(req[http::field::sec_websocket_key]));
  http::response_serializer<http::empty_body> serializer{res};
  stream.ExpiresAfter(st.config.transferTimeout);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kAwait);
  (void)hn;
  if (hec) {
    ts.Cancel();
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto up = std::make_shared<Upgraded>(executor);
  asio::co_spawn(executor, PumpToTunnel(ex, up, stream, buffer), asio::detached);
  asio::co_spawn(executor, WatchUpgraded(ex, up, stream, st.config.webSocketIdleTimeout), asio::detached);
  for (;;) {
    const std::string piece = co_await ts.Body().Read(kWritePiece);
    if (piece.empty()) break;
    up->lastMoved = std::chrono::steady_clock::now();
    stream.ExpiresAfter(st.config.transferTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), kAwait);
    (void)n;
    if (ec) {
      ts.Cancel();
      break;
    }
  }
  if (ts.Body().CurrentState() == BytePipe::State::kFinished) {
    // The upstream has closed its side: so does the relay, and the visitor is given a moment
    // to close its own.
    stream.ExpiresAfter(kUpgradeLinger);
    co_await stream.AsyncShutdown(kAwait);
    asio::steady_timer linger(executor, kUpgradeLinger);
    linger.async_wait([up, &stream](boost::system::error_code ec) {
      if (!ec && !up->toTunnelDone.IsSet()) stream.Close();
    });
    co_await up->toTunnelDone.Wait();
    linger.cancel();
  } else {
    ts.Cancel();
    stream.Close();
    co_await up->toTunnelDone.Wait();
  }
  up->ended = true;
  up->watchWake.cancel();
  co_await up->watchDone.Wait();
}

}  // namespace

asio::awaitable<StreamedOutcome> ExchangeStreamed(const RelayState& st, support::AnyStream& stream,
                                                  beast::flat_buffer& buffer, PublicRequestParser& parser,
                                                  TunnelStreams& streams, const Visit& visit,
                                                  const VisitorOrigin& origin, bool upgrade,
                                                  const std::string& subdomain,
                                                  std::chrono::steady_clock::time_point started,
                                                  MemoryBudget::Reservation& share) {
  const auto executor = co_await asio::this_coro::executor;
  const PublicRequest& req = parser.get();
  auto ex = std::make_shared<Exchange>(executor);
  const bool readBody = !upgrade && !parser.is_done();
  // A body of known length holds no more than itself on the way; a chunked one, or an upgraded
  // connection, up to the whole share.
  const auto announced = parser.content_length_remaining();
  const std::uint64_t uploadShare =
      upgrade || !announced ? kUploadShare : std::min<std::uint64_t>(kUploadShare, *announced);
  if ((upgrade || readBody) && !share.Add(uploadShare)) co_return StreamedOutcome{Failure::kBusy, false};
  if (upgrade || readBody) ex->requestBody = std::make_shared<BytePipe>(executor, kUploadPipeBytes);
  ex->tunnelStream = streams.Open(RequestHead(req, visit, origin, upgrade), ex->requestBody);
  if (!ex->tunnelStream) co_return StreamedOutcome{Failure::kTunnelGone, false};
  TunnelStream& ts = *ex->tunnelStream;

  if (readBody) {
    const auto expect = req.find(http::field::expect);
    if (expect != req.end() && support::EqualFold(expect->value(), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, req.version()};
      stream.ExpiresAfter(st.config.headerTimeout);
      auto [cec, cn] = co_await http::async_write(stream, cont, kAwait);
      (void)cn;
      if (cec) {
        ts.Cancel();
        LogRow(st, req.method_string(), visit.target, kVisitorLeft, started, subdomain);
        co_return StreamedOutcome{Failure::kVisitorLeft, false};
      }
    }
  }
  // The relay's time-out bounds the wait for the answer's head, not its body.
  ex->headTimer.expires_after(st.config.requestTimeout);
  ArmHeadTimer(ex, st.config.requestTimeout);
  asio::co_spawn(executor, VisitorSide(ex, st, stream, buffer, parser, readBody), asio::detached);
  const bool answered = co_await ts.WaitHead();
  ex->headTimer.cancel();

  if (!answered) {
    co_await EndVisitorSide(*ex, stream);
    if (ex->bodyTooLarge) co_return StreamedOutcome{Failure::kBodyTooLarge, false};
    if (ex->bodyMalformed) co_return StreamedOutcome{Failure::kBodyMalformed, false};
    if (ex->bodyBadFraming) co_return StreamedOutcome{Failure::kBodyBadFraming, false};
    if (ex->timedOut) co_return StreamedOutcome{Failure::kTimedOut, false};
    if (ex->visitorLeft) {
      LogRow(st, req.method_string(), visit.target, kVisitorLeft, started, subdomain);
      co_return StreamedOutcome{Failure::kVisitorLeft, false};
    }
    co_return StreamedOutcome{Failure::kTunnelGone, false};
  }
  if (ts.Status() < 200 || ts.Status() > 599) {
    ts.Cancel();
    co_await EndVisitorSide(*ex, stream);
    co_return StreamedOutcome{Failure::kInvalidAnswer, false};
  }
  if (upgrade && ts.Status() == 200) {
    LogRow(st, req.method_string(), visit.target, 101, started, subdomain);
    co_await EndVisitorSide(*ex, stream);
    co_await ServeUpgraded(ex, st, stream, buffer, req);
    co_return StreamedOutcome{Failure::kNone, false};
  }
  LogRow(st, req.method_string(), visit.target, static_cast<unsigned>(ts.Status()), started, subdomain);
  // A refused upgrade leaves the connection as HTTP/1.1 with nothing more to say.
  bool keepAlive = visit.keepAlive && !upgrade;
  if (keepAlive && readBody && !ex->bodyComplete) {
    // Answered while the body still comes: should the upstream not want the rest, it has to
    // be drained, and only a small enough rest keeps the connection.
    const auto left = parser.chunked() ? boost::none : parser.content_length_remaining();
    keepAlive = support::DrainKeepsConnection(left ? std::optional<std::uint64_t>(*left) : std::nullopt);
  }
  const bool whole = co_await WriteAnswer(st, stream, ts, visit, keepAlive);
  if (!whole || upgrade) ts.Cancel();
  co_await EndVisitorSide(*ex, stream, whole && !upgrade && ts.EndedWhole());
  keepAlive = keepAlive && whole && !ex->visitorLeft && (!readBody || ex->bodyComplete);
  co_return StreamedOutcome{Failure::kNone, keepAlive};
}

}  // namespace relay
