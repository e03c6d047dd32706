// GCC 12 reports Asio's coroutine-frame allocator (aligned_alloc paired with its own
// operator delete) as mismatched; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "client/local/alpn_sessions.h"
#include "client/local/request_handling.h"
#include "support/completion_tokens.h"
#include "support/early_answer.h"
#include "support/http_text.h"

namespace client::local {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using support::BytePipe;

namespace {

// Headers of one request may take this much; browsers with many cookies need more than
// the parser's 8 KiB default.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A body the upstream no longer takes (it answered early, or the path was redirected) is read
// and dropped under support/early_answer.h's bounds: closing while the client still sends
// would reset the connection, and a client busy sending could lose the answer with it.
constexpr std::chrono::seconds kShutdownGrace{1};
// Small answers go out in one write, headers and body together.
constexpr std::size_t kCoalesceLimit = 64 * 1024;
// The most bytes read from the client at once, and the most gathered into one write to it.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxWrite = 256 * 1024;

std::string StatusLine(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = "";
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line.append(reason).append("\r\n");
  return line;
}

enum class Framing {
  kLength,   // Content-Length (possibly none for a body-less answer)
  kChunked,  // Transfer-Encoding: chunked
  kClose,    // the body ends where the connection ends (HTTP/1.0 clients, or after a 101)
};

// `connection` is the Connection header to send, if any.
std::string ResponseHead(const Reply& reply, Framing framing, std::string_view connection) {
  std::string head = StatusLine(reply.status);
  bool hasDate = false;
  for (const auto& [name, value] : reply.fields) {
    head.append(name).append(": ").append(value).append("\r\n");
    hasDate = hasDate || name == "Date";
  }
  if (!hasDate) head.append("Date: ").append(HttpDate()).append("\r\n");
  if (framing == Framing::kLength && !reply.contentLength.empty())
    head.append("Content-Length: ").append(reply.contentLength).append("\r\n");
  if (framing == Framing::kChunked) head.append("Transfer-Encoding: chunked\r\n");
  if (!connection.empty()) head.append("Connection: ").append(connection).append("\r\n");
  head.append("\r\n");
  return head;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool PeerGone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec.category() == asio::error::get_ssl_category() ||
         ec == asio::ssl::error::stream_truncated;
}

// The client's way of ending its half of a switched protocol: a TLS close_notify, or TCP's
// end without one (browsers do that after the WebSocket closing handshake).
bool CleanEnd(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

using RequestParser = http::request_parser<http::buffer_body>;

// WebSocket and any other protocol switch: Connection names "upgrade" and Upgrade says to what.
bool AsksForUpgrade(const RequestParser::value_type& header) {
  if (header.version() < 11 || header.find(http::field::upgrade) == header.end()) return false;
  auto [first, last] = header.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it)
    if (http::token_list(it->value()).exists("upgrade")) return true;
  return false;
}

// One connection's state shared by its two coroutines: the responder (serveHttp1's own loop,
// which parses each head, hands the request on and writes the answer) and the reader it starts
// for each request (which moves the request body, or a switched protocol's bytes, from the
// client into a pipe, and otherwise keeps one read pending so a client that goes away is
// noticed while its answer is still streaming). Each side wakes the other by cancelling the
// other's timer; everything runs on the connection's one executor.
struct Connection {
  explicit Connection(std::shared_ptr<TlsStream> s)
      : stream(std::move(s)), wakeResponder(stream->get_executor()), wakeReader(stream->get_executor()) {
    staging.resize(kReadChunk);
  }

  enum class Decision { kPending, kUpgraded, kOrdinary };

  std::shared_ptr<TlsStream> stream;
  boost::beast::flat_buffer buffer;  // bytes read from the client and not yet parsed
  std::optional<RequestParser> parser;
  std::string staging;  // where the parser puts body bytes on their way into the pipe

  // The current request.
  std::shared_ptr<BytePipe> body;      // producer: the reader
  std::shared_ptr<BytePipe> response;  // the answer's stream, once it is known
  bool upgradeRequest = false;
  Decision decision = Decision::kPending;
  bool bodyDone = false;     // the reader no longer moves body bytes
  bool inStep = true;        // the request message was read to its end: the next one can follow
  bool readerDone = true;
  bool stop = false;         // the responder wants the reader to end
  bool clientGone = false;   // the client's side failed or ended
  std::uint64_t discarded = 0;  // body bytes read and dropped: a drain's progress

  asio::steady_timer wakeResponder;
  asio::steady_timer wakeReader;

  void StartRequest() {
    body.reset();
    response.reset();
    upgradeRequest = false;
    decision = Decision::kPending;
    bodyDone = false;
    inStep = true;
    readerDone = false;
    stop = false;
    discarded = 0;
  }

  // The client is gone: nothing more can reach it, so the answer's upstream exchange ends now.
  void LostClient() {
    if (stop) return;  // the responder ended the reading itself
    clientGone = true;
    inStep = false;
    if (body && body->CurrentState() == BytePipe::State::kOpen) body->Abort("the client closed the connection");
    if (response) response->Cancel();
  }
};

// Sleeps until the other coroutine cancels the timer, or until the deadline; the caller checks
// its condition again either way.
asio::awaitable<void> SleepOn(asio::steady_timer& timer,
                              asio::steady_timer::time_point until = asio::steady_timer::time_point::max()) {
  timer.expires_at(until);
  co_await timer.async_wait(support::kAwait);
}

// The request body, from the parser into the pipe, with the pipe's back-pressure. A body the
// upstream stopped taking is read and dropped; the responder decides how long.
asio::awaitable<void> PumpBody(Connection& c) {
  RequestParser& parser = *c.parser;
  error_code ec;
  // Beast sizes each read by the buffer's spare room (512 bytes at the least): without room, a
  // large upload would go through in 512-byte reads and as many upstream writes.
  c.buffer.reserve(kReadChunk);
  while (!parser.is_done()) {
    if (c.stop) {
      c.inStep = false;
      break;
    }
    auto& view = parser.get().body();
    view.data = c.staging.data();
    view.size = c.staging.size();
    co_await http::async_read_some(*c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = c.staging.size() - parser.get().body().size;
    if (ec) {
      if (PeerGone(ec) || ec == http::error::partial_message) {
        c.LostClient();
      } else {
        // Broken framing: what came is not a complete body, and nothing after it can be parsed.
        c.inStep = false;
        c.body->Abort("malformed request body");
      }
      break;
    }
    if (n == 0) continue;
    if (c.body->CurrentState() == BytePipe::State::kOpen) {
      if (co_await c.body->Write(std::string_view(c.staging.data(), n))) continue;
    }
    // Dropped bytes are still read, and the message stays in step: the responder ends the
    // reading when the drain's bounds pass.
    c.discarded += n;
  }
  if (parser.is_done()) c.body->Finish();
}

// After a switch of protocols: what the client sent behind the request head, then everything
// it sends, into the pipe towards the upstream, until either side ends.
asio::awaitable<void> PumpSwitched(Connection& c) {
  if (c.buffer.size() > 0) {
    const auto pending = c.buffer.data();
    const bool taken =
        co_await c.body->Write(std::string_view(static_cast<const char*>(pending.data()), pending.size()));
    c.buffer.consume(c.buffer.size());
    if (!taken) co_return;
  }
  error_code ec;
  for (;;) {
    const std::size_t n =
        co_await c.stream->async_read_some(asio::buffer(c.staging), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && !co_await c.body->Write(std::string_view(c.staging.data(), n))) co_return;
    if (!ec) continue;
    if (c.stop) co_return;
    if (CleanEnd(ec)) {
      c.body->Finish();  // the upstream may still answer; the responder ends when it does
    } else {
      c.LostClient();
    }
    co_return;
  }
}

asio::awaitable<void> ReadRequest(std::shared_ptr<Connection> c) {
  if (c->body && !c->upgradeRequest) co_await PumpBody(*c);
  c->bodyDone = true;
  c->wakeResponder.cancel();

  // Keep one read pending while the answer is on its way: it notices a client that leaves, and
  // otherwise brings in the next request (or, after a switch, the first switched bytes).
  if (c->inStep && !c->stop && !c->clientGone && c->buffer.size() == 0) {
    error_code ec;
    const std::size_t n = co_await c->stream->async_read_some(c->buffer.prepare(kReadChunk),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    c->buffer.commit(n);
    if (ec) c->LostClient();
  }

  if (c->upgradeRequest && !c->clientGone) {
    while (c->decision == Connection::Decision::kPending && !c->stop) co_await SleepOn(c->wakeReader);
    if (c->decision == Connection::Decision::kUpgraded && !c->stop) co_await PumpSwitched(*c);
  }
  c->readerDone = true;
  c->wakeResponder.cancel();
}

// Ends the reader: no more body is moved and a pending read is cancelled.
asio::awaitable<void> StopReader(Connection& c) {
  if (c.readerDone) co_return;
  c.stop = true;
  if (c.body && c.body->CurrentState() == BytePipe::State::kOpen) c.body->Abort("the connection is closing");
  c.wakeReader.cancel();
  error_code ignored;
  c.stream->lowest_layer().cancel(ignored);
  while (!c.readerDone) co_await SleepOn(c.wakeResponder);
}

enum class StreamEnd {
  kComplete,    // the whole body reached the client, framing included
  kIncomplete,  // the upstream broke off: the client must not see a complete message
  kClientLost,  // writing to the client failed
};

void FrameChunk(std::string& out, std::string_view data, Framing framing) {
  if (framing != Framing::kChunked) {
    out.append(data);
    return;
  }
  char size[20];
  const int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out.append(size, static_cast<std::size_t>(len)).append(data).append("\r\n");
}

// Writes `head`, then the stream's bytes as they come: whatever is already buffered goes out
// with each write, and nothing waits for more than is there, so an event reaches the client
// as soon as the upstream sends it.
asio::awaitable<StreamEnd> RelayStream(TlsStream& stream, BytePipe& source, std::string head, Framing framing,
                                       std::optional<std::uint64_t> length) {
  std::string out = std::move(head);
  std::uint64_t sent = 0;
  bool overrun = false;
  bool ended = false;
  error_code ec;
  const auto take = [&](std::string chunk) {
    if (length && sent + chunk.size() > *length) {
      overrun = true;
      chunk.resize(static_cast<std::size_t>(*length - sent));
    }
    if (chunk.empty()) return;
    sent += chunk.size();
    FrameChunk(out, chunk, framing);
  };
  for (;;) {
    if (out.empty()) {
      std::string chunk = co_await source.Read(kMaxWrite);
      if (chunk.empty()) ended = true;
      else take(std::move(chunk));
    }
    while (!ended && source.Buffered() > 0 && out.size() < kMaxWrite) take(co_await source.Read(kMaxWrite - out.size()));
    if (source.Drained()) ended = true;
    const bool complete = ended && !overrun && source.CurrentState() == BytePipe::State::kFinished &&
                          (!length || sent == *length);
    if (complete && framing == Framing::kChunked) out.append("0\r\n\r\n");
    if (!out.empty()) {
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        source.Cancel();
        co_return StreamEnd::kClientLost;
      }
      out.clear();
    }
    if (overrun) {
      // More than announced cannot be framed: the connection ends after the announced part.
      source.Cancel();
      co_return StreamEnd::kIncomplete;
    }
    if (ended) {
      if (source.CurrentState() == BytePipe::State::kCancelled) co_return StreamEnd::kClientLost;
      co_return complete ? StreamEnd::kComplete : StreamEnd::kIncomplete;
    }
  }
}

}  // namespace

asio::awaitable<void> ServeHttp1(std::shared_ptr<TlsStream> stream, ConnectionContext context) {
  auto c = std::make_shared<Connection>(stream);
  const auto executor = stream->get_executor();
  bool graceful = true;  // end with a TLS close_notify
  error_code ec;
  for (;;) {
    // The previous request's reader ends when the next request arrives or the client leaves.
    while (!c->readerDone) co_await SleepOn(c->wakeResponder);
    if (c->clientGone) {
      graceful = false;
      break;
    }
    c->parser.emplace();
    RequestParser& parser = *c->parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the pipe bounds the memory instead

    co_await http::async_read_header(*stream, c->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (PeerGone(ec)) {
        graceful = false;
      } else {
        const std::string_view answer = ec == http::error::header_limit ? kHeadersTooLarge : kBadRequest;
        co_await asio::async_write(*stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }

    const auto& header = parser.get();
    const bool hasBody = !parser.is_done();
    c->StartRequest();
    IncomingRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) {
      if (field.name() == http::field::host) {
        if (request.host.empty()) request.host = std::string(field.value());
        continue;
      }
      AddHeader(request.headers, field.name_string(), field.value());
    }
    request.remote = context.remote;
    // A switch with a body in front of it is no switch anyone sends; it is served as a request.
    c->upgradeRequest = !hasBody && AsksForUpgrade(header);
    request.upgrade = c->upgradeRequest;
    if (hasBody || c->upgradeRequest) {
      c->body = std::make_shared<BytePipe>(executor);
      request.body = c->body;
    }
    if (hasBody && !parser.chunked() && parser.content_length()) request.bodyLength = *parser.content_length();
    const unsigned version = header.version();
    const bool isHead = request.method == "HEAD";
    const bool clientKeepAlive = header.keep_alive();

    if (hasBody) {
      const auto expect = header.find(http::field::expect);
      if (expect != header.end() && support::EqualFold(expect->value(), "100-continue")) {
        co_await asio::async_write(*stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          graceful = false;
          break;
        }
      }
    }

    asio::co_spawn(executor, ReadRequest(c), [c](std::exception_ptr) {
      // Nothing in the reader throws but allocation failure; the responder must not wait forever.
      c->readerDone = true;
      c->bodyDone = true;
      c->wakeResponder.cancel();
    });

    Reply reply = co_await HandleRequest(*context.proxy, std::move(request));
    c->response = reply.stream;
    if (c->clientGone) {
      if (reply.stream) reply.stream->Cancel();
      graceful = false;
      break;
    }

    if (reply.upgraded) {
      if (!c->upgradeRequest || !reply.stream) {
        // A switch nobody asked for cannot be answered in HTTP/1.1 terms.
        if (reply.stream) reply.stream->Cancel();
        graceful = false;
        break;
      }
      std::string head = ResponseHead(reply, Framing::kClose, "Upgrade");
      c->decision = Connection::Decision::kUpgraded;
      c->wakeReader.cancel();
      const StreamEnd end = co_await RelayStream(*stream, *reply.stream, std::move(head), Framing::kClose, std::nullopt);
      graceful = end == StreamEnd::kComplete;
      break;
    }
    c->decision = Connection::Decision::kOrdinary;
    c->wakeReader.cancel();

    bool keepAlive = clientKeepAlive && c->inStep;
    if (keepAlive && hasBody && !c->bodyDone && !parser.chunked()) {
      // Answered while the body still comes: the connection is kept only if what is left of it
      // is small enough to drain (if the upstream turns out not to want it).
      const auto left = parser.content_length_remaining();
      keepAlive = support::DrainKeepsConnection(left ? std::optional<std::uint64_t>(*left) : std::nullopt);
    } else if (hasBody && !c->bodyDone) {
      keepAlive = false;  // a body of unknown length
    }
    if (reply.stream) {
      Framing framing = Framing::kLength;
      std::optional<std::uint64_t> length;
      std::uint64_t announced = 0;
      const char* lengthEnd = reply.contentLength.data() + reply.contentLength.size();
      if (!reply.contentLength.empty() &&
          std::from_chars(reply.contentLength.data(), lengthEnd, announced).ptr == lengthEnd) {
        length = announced;
      } else if (version >= 11) {
        framing = Framing::kChunked;
      } else {
        framing = Framing::kClose;
        keepAlive = false;
      }
      const std::string_view connection = !keepAlive ? "close" : version < 11 ? "keep-alive" : "";
      std::string head = ResponseHead(reply, framing, connection);
      const StreamEnd end = co_await RelayStream(*stream, *reply.stream, std::move(head), framing, length);
      if (end != StreamEnd::kComplete) {
        // Closing without a close_notify is what tells the client the body is cut short: a
        // close-delimited body would otherwise look complete.
        graceful = false;
        break;
      }
    } else {
      const std::string_view connection = !keepAlive ? "close" : version < 11 ? "keep-alive" : "";
      std::string wire = ResponseHead(reply, Framing::kLength, connection);
      const std::string_view body = isHead || !reply.body ? std::string_view() : std::string_view(*reply.body);
      if (body.size() <= kCoalesceLimit) {
        wire += body;
        co_await asio::async_write(*stream, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(wire), asio::buffer(body)};
        co_await asio::async_write(*stream, parts, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        graceful = false;
        break;
      }
    }

    if (!c->bodyDone) {
      // Answered before the body ended: the upstream takes no more of it. The rest is dropped as
      // it comes, while it keeps coming, so the client reads the answer rather than a reset,
      // and the connection then carries the next request (if the answer said so).
      if (c->body && c->body->CurrentState() == BytePipe::State::kOpen) c->body->Abort("answered before the request body ended");
      support::DrainDeadline drain;
      std::uint64_t seen = c->discarded;
      while (!c->bodyDone && !c->clientGone) {
        if (c->discarded != seen) {
          seen = c->discarded;
          drain.Moved();
        }
        if (drain.Passed()) break;
        co_await SleepOn(c->wakeResponder, drain.Until());
      }
    }
    if (!keepAlive || !c->bodyDone || !c->inStep || c->clientGone) break;
  }

  co_await StopReader(*c);
  if (c->response && c->response->CurrentState() == BytePipe::State::kOpen) c->response->Cancel();
  if (graceful && !c->clientGone) {
    // close_notify, but a peer that never answers it must not hold the connection open.
    auto deadline = std::make_shared<asio::steady_timer>(executor, kShutdownGrace);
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
