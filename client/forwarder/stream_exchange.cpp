// GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete; the pairing is
// correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include "client/forwarder/stream_exchange.h"

#include <charconv>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/forwarder/gzip_decoder.h"
#include "client/forwarder/header_rules.h"
#include "client/forwarder/location.h"
#include "support/byte_pipe.h"
#include "support/format.h"

namespace client::forwarder {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The first reads of an answer, until its head is whole: most answers are small, and hundreds
// of exchanges in flight each holding a 64 KiB buffer would add up to tens of MiB.
constexpr std::size_t kHeadReadChunk = 4 * 1024;
// A response head larger than this is refused as malformed.
constexpr std::uint32_t kMaxResponseHead = 256 * 1024;

// A response body that lands in the message's string, which the exchange empties after every
// parse step, so the parser never holds more than one read's worth of body.
struct StagedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t total = 0;
      for (const asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      ec = {};
      return total;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using ResponseParser = http::response_parser<StagedBody>;

bool MayHaveBody(std::int64_t status, bool head) {
  return !head && status >= 200 && status != 204 && status != 304;
}

class StreamExchange : public std::enable_shared_from_this<StreamExchange> {
 public:
  using Deliver = std::function<void(StreamResponse)>;

  StreamExchange(std::shared_ptr<UpstreamPool> pool, UpstreamKey key, OutgoingRequest request, ExchangeFlow flow,
                 ExchangeOrigin origin, std::shared_ptr<const ExchangeSettings> settings, asio::any_io_executor ex)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        request_(std::move(request)),
        body_(std::move(flow.body)),
        bodyLength_(flow.bodyLength),
        upgrade_(flow.upgrade),
        readAhead_(flow.readAhead),
        origin_(std::move(origin)),
        settings_(std::move(settings)),
        executor_(std::move(ex)),
        deadline_(executor_),
        head(request_.method == "HEAD") {}

  static asio::awaitable<void> Run(std::shared_ptr<StreamExchange> self, Deliver deliver) {
    self->deliver_ = std::move(deliver);
    co_await self->RunHead();
    if (!self->delivered_) co_return;
    if (self->upgraded_) {
      asio::co_spawn(self->executor_, PumpUpgradeOut(self), asio::detached);
      co_await PumpUpgradeIn(self);
      co_return;
    }
    co_await self->PumpResponse();
    self->Finish();
  }

 private:
  // Connect, send the head (the body follows on a coroutine of its own) and read the response
  // head; a reused connection that turns out dead before answering is replaced once.
  asio::awaitable<void> RunHead() {
    start_ = std::chrono::steady_clock::now();
    deadline_.expires_after(settings_->timeout);
    ArmDeadline();
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto acquired = co_await pool_->Acquire(key_, reused, watchdog_);
      if (!acquired) co_return Fail(watchdog_.expired ? TimedOut() : acquired.error().message());
      conn_ = std::move(*acquired);
      if (watchdog_.expired) co_return Fail(TimedOut());
      parser_.emplace();
      ConfigureParser();
      readBuffer_.clear();
      sawEof_ = false;
      error_code ec = co_await WriteHead();
      if (!ec) {
        if (body_ && !upgrade_) {
          asio::co_spawn(executor_, PumpRequest(shared_from_this(), conn_, body_), asio::detached);
        }
        ec = co_await ReadHead();
      }
      if (!ec) break;
      conn_->Close();
      // A pooled connection the upstream closed just as it was picked: the request is sent
      // again on a new one, provided nothing was answered and the body can be sent again.
      const bool replayable = !body_ || origin_.wholeBody;
      const bool retry = reused && attempt == 0 && replayable && !upgrade_ && !sawResponseBytes_ && !watchdog_.expired;
      if (retry) {
        if (body_) body_ = WholeBodyPipe();
        continue;
      }
      if (watchdog_.expired) co_return Fail(TimedOut());
      co_return Fail(DescribeHeadError(ec));
    }
    deadline_.cancel();
    headAt_ = std::chrono::steady_clock::now();
    DeliverHead();
  }

  // The answer's head is due within the time-out of the request's last body byte: an upload
  // still moving (a large one, or one coming through a relay) pushes the deadline on, and one
  // that stalls for the time-out ends the exchange.
  void ArmDeadline() {
    std::weak_ptr<StreamExchange> weak = weak_from_this();
    deadline_.async_wait([weak](const error_code& ec) {
      if (ec) return;
      const auto self = weak.lock();
      if (!self) return;
      const auto next = self->bodyMovedAt_ + self->settings_->timeout;
      if (self->pumping_ && next > std::chrono::steady_clock::now()) {
        self->deadline_.expires_at(next);
        self->ArmDeadline();
        return;
      }
      self->watchdog_.Expire();
      if (self->conn_) self->conn_->Close();
    });
  }

  void ConfigureParser() {
    parser_->header_limit(kMaxResponseHead);
    parser_->body_limit(boost::none);
    parser_->eager(true);
    if (head) parser_->skip(true);
  }

  std::string TimedOut() const {
    return "timed out after " + std::to_string(settings_->timeout.count()) + " ms waiting for the response";
  }

  std::string DescribeHeadError(const error_code& ec) const {
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return sawResponseBytes_ ? "the upstream closed the connection in the middle of the response head"
                               : "the upstream closed the connection without answering";
    }
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return "malformed response head: " + ec.message();
    }
    return ec.message();
  }

  asio::awaitable<error_code> WriteHead() {
    askedGzip_ = !upgrade_ && !head && !request_.Find("Accept-Encoding") && !request_.Find("Range");
    BodyFraming framing = BodyFraming::kNone;
    if (upgrade_) {
      framing = BodyFraming::kUpgrade;
    } else if (body_) {
      framing = bodyLength_ ? BodyFraming::kLength : BodyFraming::kChunked;
    }
    const std::string head = RequestHead(request_, key_.port, framing, bodyLength_.value_or(0), askedGzip_);
    error_code ec;
    const asio::const_buffer parts[] = {asio::buffer(head)};
    co_await conn_->WriteAll(parts, ec);
    co_return ec;
  }

  // Reads one more piece from the upstream and parses what it can. Body bytes land in the message's body.
  asio::awaitable<error_code> ReadAndParse() {
    error_code ec;
    for (;;) {
      if (readBuffer_.size() > 0) {
        const std::size_t used = parser_->put(readBuffer_.data(), ec);
        readBuffer_.consume(used);
        if (ec == http::error::need_more) {
          // Whatever was parsed (a head, part of a chunk) is handed on before waiting for more.
          ec = {};
          if (used > 0) co_return ec;
        } else if (ec) {
          co_return ec;
        } else if (used > 0 || parser_->is_done()) {
          co_return ec;
        }
      }
      if (sawEof_) {
        // The end of the connection ends a body that runs to it; anything else is cut short,
        // and a connection that ends before the first byte never answered at all.
        if (!parser_->got_some()) co_return asio::error::eof;
        parser_->put_eof(ec);
        co_return ec;
      }
      // Once the head is in, the body is read no further ahead of its consumer than the pipe
      // holds: what the client cannot take yet waits in the kernel, not here.
      const std::size_t chunk = !parser_->is_header_done() ? kHeadReadChunk
                                : out_ ? std::clamp(out_->Room(), kHeadReadChunk, kReadChunk)
                                       : kReadChunk;
      const std::size_t n = co_await conn_->ReadSome(readBuffer_.prepare(chunk), ec);
      readBuffer_.commit(n);
      if (n > 0) sawResponseBytes_ = true;
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        sawEof_ = true;
        ec = {};
        continue;
      }
      if (ec) co_return ec;
    }
  }

  asio::awaitable<error_code> ReadHead() {
    for (;;) {
      while (!parser_->is_header_done()) {
        error_code ec = co_await ReadAndParse();
        if (ec) co_return ec;
        if (!parser_->is_header_done() && parser_->is_done()) break;
      }
      const int status = parser_->get().result_int();
      if (status >= 100 && status < 200 && !(status == 101 && upgrade_)) {
        if (status == 101) co_return http::error::bad_version;  // a switch nobody asked for
        // An interim answer (100 Continue, 103 Early Hints): the final one follows.
        parser_.emplace();
        ConfigureParser();
        continue;
      }
      co_return error_code();
    }
  }

  static void DropConnectionListed(common::HeaderMap& map) {
    const auto connection = map.find("Connection");
    if (connection == map.end() || !connection->second) return;
    const std::vector<std::string_view> lines(connection->second->begin(), connection->second->end());
    for (const std::string& name : support::ListItems(lines))
      if (const std::string canonical = CanonicalName(name); canonical != "Connection") map.erase(canonical);
  }

  void DeliverHead() {
    const auto& message = parser_->get();
    StreamResponse response;
    response.status = message.result_int();
    common::HeaderMap map;
    for (const auto& field : message) {
      common::HeaderValues& values = map[CanonicalName(field.name_string())];
      if (!values) values.emplace();
      values->emplace_back(field.value());
    }
    const auto first = [&map](const std::string& name) -> const std::string* {
      auto it = map.find(name);
      return it == map.end() || !it->second || it->second->empty() ? nullptr : &it->second->front();
    };
    if (auto it = map.find("Location"); it != map.end() && it->second) {
      for (std::string& value : *it->second) {
        if (auto relative = UpstreamRelativeLocation(value, key_.scheme, key_.port)) value = std::move(*relative);
      }
    }
    // The names the upstream's Connection lists belong to its hop alone (RFC 9110 §7.6.1), except
    // on a switch of protocols, whose Upgrade the client's side answers in its own way.
    if (response.status != 101) DropConnectionListed(map);
    const std::string* encoding = first("Content-Encoding");
    const std::string* length = first("Content-Length");
    if (response.status == 101) {
      upgraded_ = true;
    } else if (askedGzip_ && encoding && EqualFold(*encoding, "gzip") && !(length && *length == "0") &&
               MayHaveBody(response.status, head)) {
      gzip_ = std::make_unique<GzipDecoder>();
      map.erase("Content-Encoding");
      map.erase("Content-Length");
    } else if (MayHaveBody(response.status, head) && parser_->content_length()) {
      response.length = *parser_->content_length();
    }
    responseHeaders_ = common::MakeHeaders(std::move(map));
    response.headers = responseHeaders_;
    response.durationMs = MillisSinceStart(headAt_);
    out_ = std::make_shared<support::BytePipe>(executor_, readAhead_);
    // A consumer that goes away ends the exchange at once, even while the upstream is silent.
    out_->OnCancelled([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        if (self->conn_) self->conn_->Close();
        if (self->body_) self->body_->Cancel();
      }
    });
    response.stream = out_;
    status_ = response.status;
    if (upgraded_) {
      if (readBuffer_.size() > 0) {
        out_->Push(std::string_view(static_cast<const char*>(readBuffer_.data().data()), readBuffer_.size()));
      }
      readBuffer_.clear();
      Publish();
    }
    delivered_ = true;
    Deliver deliver = std::move(deliver_);
    deliver(std::move(response));
  }

  // Passes what staging_ holds on to the response pipe; false when nobody reads any more.
  asio::awaitable<bool> PassBody() {
    std::string& staging = parser_->get().body();
    if (staging.empty()) co_return true;
    std::string piece;
    if (gzip_) {
      if (!gzip_->Feed(staging, piece, SIZE_MAX)) {
        staging.clear();
        brokenReason_ = "invalid gzip body";
        co_return false;
      }
      staging.clear();
    } else {
      piece.swap(staging);
    }
    Capture(responseCapture_, piece);
    if (piece.empty()) co_return true;
    co_return co_await out_->Write(piece);
  }

  asio::awaitable<void> PumpResponse() {
    for (;;) {
      if (!co_await PassBody()) break;
      if (parser_->is_done()) {
        if (gzip_ && !gzip_->Complete()) {
          brokenReason_ = "invalid gzip body";
          break;
        }
        responseComplete_ = true;
        out_->Finish();
        co_return;
      }
      error_code ec = co_await ReadAndParse();
      if (ec) {
        if (out_->CurrentState() != support::BytePipe::State::kCancelled) {
          brokenReason_ = "the upstream ended the body early (" + ec.message() + ")";
        }
        break;
      }
    }
    if (!brokenReason_.empty()) out_->Abort(brokenReason_);
    conn_->Close();
  }

  std::shared_ptr<support::BytePipe> WholeBodyPipe() const {
    auto pipe = std::make_shared<support::BytePipe>(executor_, SIZE_MAX);
    if (origin_.wholeBody && *origin_.wholeBody) pipe->Push(**origin_.wholeBody);
    pipe->Finish();
    return pipe;
  }

  // The request body to the upstream over `conn`; both are its own, so a retry on another
  // connection never receives this attempt's bytes.
  static asio::awaitable<void> PumpRequest(std::shared_ptr<StreamExchange> self,
                                           std::shared_ptr<UpstreamConnection> conn,
                                           std::shared_ptr<support::BytePipe> pipe) {
    support::BytePipe& in = *pipe;
    const bool chunked = !self->bodyLength_;
    std::uint64_t sent = 0;
    error_code ec;
    // While this runs, body bytes moving keep the answer's deadline away (see ArmDeadline).
    struct Pumping {
      StreamExchange& exchange;
      explicit Pumping(StreamExchange& e) : exchange(e) {
        exchange.pumping_ = true;
        exchange.bodyMovedAt_ = std::chrono::steady_clock::now();
      }
      ~Pumping() { exchange.pumping_ = false; }
    } pumping{*self};
    for (;;) {
      std::string piece = co_await in.Read(kReadChunk);
      if (conn->Closed()) co_return;
      self->bodyMovedAt_ = std::chrono::steady_clock::now();
      if (piece.empty()) {
        const bool complete = in.CurrentState() == support::BytePipe::State::kFinished &&
                              (chunked || sent == *self->bodyLength_);
        if (!complete) {
          // A body the client broke off must not reach the upstream as a complete one.
          conn->Close();
          co_return;
        }
        if (chunked) {
          static const std::string kLastChunk = "0\r\n\r\n";
          const asio::const_buffer parts[] = {asio::buffer(kLastChunk)};
          co_await conn->WriteAll(parts, ec);
        }
        if (!ec) self->requestComplete_ = true;
        co_return;
      }
      if (!chunked && sent + piece.size() > *self->bodyLength_) {
        conn->Close();
        co_return;
      }
      if (!self->origin_.wholeBody) self->Capture(self->requestCapture_, piece);
      if (chunked) {
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        static const std::string kCrlf = "\r\n";
        const asio::const_buffer parts[] = {asio::buffer(size, static_cast<std::size_t>(n)), asio::buffer(piece),
                                            asio::buffer(kCrlf)};
        co_await conn->WriteAll(parts, ec);
      } else {
        const asio::const_buffer parts[] = {asio::buffer(piece)};
        co_await conn->WriteAll(parts, ec);
      }
      if (ec) {
        // The upstream stopped reading; its answer (if any) is still read by the other side.
        in.Cancel();
        co_return;
      }
      sent += piece.size();
    }
  }

  // After a 101: the client's bytes to the upstream.
  static asio::awaitable<void> PumpUpgradeOut(std::shared_ptr<StreamExchange> self) {
    if (!self->body_) co_return;
    support::BytePipe& in = *self->body_;
    error_code ec;
    for (;;) {
      std::string piece = co_await in.Read(kReadChunk);
      if (self->conn_->Closed()) co_return;
      if (piece.empty()) {
        if (in.CurrentState() == support::BytePipe::State::kFinished) {
          co_await self->conn_->ShutdownSend();
        } else {
          self->conn_->Close();
        }
        co_return;
      }
      const asio::const_buffer parts[] = {asio::buffer(piece)};
      co_await self->conn_->WriteAll(parts, ec);
      if (ec) {
        in.Cancel();
        self->conn_->Close();
        self->out_->Abort("the upstream connection failed: " + ec.message());
        co_return;
      }
    }
  }

  // After a 101: the upstream's bytes to the client.
  static asio::awaitable<void> PumpUpgradeIn(std::shared_ptr<StreamExchange> self) {
    std::vector<char> buffer(kReadChunk);
    error_code ec;
    for (;;) {
      const std::size_t n = co_await self->conn_->ReadSome(asio::buffer(buffer), ec);
      if (n > 0 && !co_await self->out_->Write(std::string_view(buffer.data(), n))) {
        if (self->body_) self->body_->Cancel();
        break;
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        self->out_->Finish();
        break;
      }
      if (ec) {
        self->out_->Abort("the upstream connection failed: " + ec.message());
        if (self->body_) self->body_->Cancel();
        break;
      }
    }
    // The other direction may still be sending (a half-closed peer); it closes the connection
    // when it ends, unless this side already failed.
    if (self->out_->CurrentState() != support::BytePipe::State::kFinished) self->conn_->Close();
  }

  void Finish() {
    if (body_ && !requestComplete_) body_->Cancel();
    const bool reusable = responseComplete_ && parser_->keep_alive() && (!body_ || requestComplete_) &&
                          !conn_->Closed();
    if (reusable) {
      pool_->Release(std::move(conn_));
    } else {
      conn_->Close();
    }
    Publish();
  }

  void Capture(std::string& into, std::string_view bytes) const {
    if (!settings_->publish || into.size() >= kMaxHeldBody) return;
    into.append(bytes.substr(0, kMaxHeldBody - into.size()));
  }

  void Publish() {
    if (!settings_->publish || published_) return;
    published_ = true;
    common::InspectorEvent event;
    event.requestId = support::FormatPointer(this);
    event.method = origin_.method;
    event.path = origin_.path;
    event.headers = origin_.headers;
    if (origin_.wholeBody) {
      event.reqBody = *origin_.wholeBody;
    } else if (body_ && !upgraded_) {
      event.reqBody = common::MakeBody(std::move(requestCapture_));
    }
    event.statusCode = status_;
    event.resHeaders = responseHeaders_;
    event.resBody = common::MakeBody(std::move(responseCapture_));
    event.durationMs = MillisSinceStart(headAt_);
    event.remoteIp = origin_.remote;
    event.timestamp = common::Time::NowLocal();
    asio::post(executor_, [publish = settings_->publish, event = std::move(event)]() mutable {
      publish(std::move(event));
    });
  }

  void Fail(std::string message) {
    deadline_.cancel();
    if (body_) body_->Cancel();
    StreamResponse response;
    response.status = 502;
    response.body = common::MakeBody("upstream: " + message);
    response.durationMs = MillisSinceStart(std::chrono::steady_clock::now());
    Deliver deliver = std::move(deliver_);
    deliver(std::move(response));
  }

  std::int64_t MillisSinceStart(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
  }

  std::shared_ptr<UpstreamPool> pool_;
  UpstreamKey key_;
  OutgoingRequest request_;
  std::shared_ptr<support::BytePipe> body_;
  std::optional<std::uint64_t> bodyLength_;
  bool upgrade_;
  std::size_t readAhead_;
  ExchangeOrigin origin_;
  std::shared_ptr<const ExchangeSettings> settings_;
  asio::any_io_executor executor_;
  asio::steady_timer deadline_;
  Watchdog watchdog_;
  const bool head;
  Deliver deliver_;

  std::shared_ptr<UpstreamConnection> conn_;
  std::optional<ResponseParser> parser_;
  boost::beast::flat_buffer readBuffer_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::shared_ptr<support::BytePipe> out_;
  common::Headers responseHeaders_;
  std::int64_t status_ = 0;
  std::string requestCapture_;
  std::string responseCapture_;
  std::string brokenReason_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point headAt_;
  bool askedGzip_ = false;
  bool sawResponseBytes_ = false;
  bool sawEof_ = false;
  bool delivered_ = false;
  bool upgraded_ = false;
  bool responseComplete_ = false;
  bool requestComplete_ = false;
  bool pumping_ = false;  // the request body is being sent
  std::chrono::steady_clock::time_point bodyMovedAt_{};
  bool published_ = false;
};

}  // namespace

asio::awaitable<StreamResponse> RunExchange(std::shared_ptr<UpstreamPool> pool, UpstreamKey key,
                                            OutgoingRequest request, ExchangeFlow flow, ExchangeOrigin origin,
                                            std::shared_ptr<const ExchangeSettings> settings) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<StreamExchange>(std::move(pool), std::move(key), std::move(request),
                                                   std::move(flow), std::move(origin), std::move(settings), executor);
  // The exchange runs on a coroutine of its own, with no cancellation slot: a caller that is
  // cancelled or goes away leaves it to finish (or to be cancelled through its pipes).
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(StreamResponse)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto waiting = std::make_shared<Handler>(std::move(handler));
        StreamExchange::Deliver deliver = [waiting](StreamResponse response) {
          auto handlerExecutor = asio::get_associated_executor(*waiting);
          asio::post(handlerExecutor, [waiting, response = std::move(response)]() mutable {
            std::move (*waiting)(std::move(response));
          });
        };
        asio::co_spawn(executor, StreamExchange::Run(exchange, std::move(deliver)), asio::detached);
      },
      asio::use_awaitable);
}

}  // namespace client::forwarder
