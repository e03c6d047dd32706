// GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete; the pairing is
// correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/forwarder/proxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/forwarder/proxy_options.h"
#include "client/forwarder/stream_exchange.h"
#include "client/forwarder/upstream_connection.h"
#include "routing/route.h"
#include "support/byte_pipe.h"
#include "support/format.h"

namespace client::forwarder {

namespace asio = boost::asio;

namespace {

const std::string kNoTarget = "—";

// Carries its text in `body` and leaves `stream` null, which is how Forward tells an answer made
// here from one still arriving. Headers stay null.
StreamResponse StreamRefusal(std::string body, std::string target, std::int64_t durationMs = 0) {
  StreamResponse response;
  response.status = 502;
  response.body = common::MakeBody(std::move(body));
  response.target = std::move(target);
  response.durationMs = durationMs;
  return response;
}

// Matches a request to a rule, checks it and hands it to RunExchange. Both public calls go through
// the private Open; Forward adds the collecting of the body, its size limit and its deadline. Pool
// and settings are shared with the exchanges, which can outlive the call that started them.
class UpstreamProxy final : public Proxy {
 public:
  UpstreamProxy(asio::io_context& io, routing::Table table, bool insecure, ProxyOptions options)
      : table_(std::move(table)),
        pool_(std::make_shared<UpstreamPool>(io.get_executor(), TlsSettings{insecure, std::move(options.caPem)})) {
    auto settings = std::make_shared<ExchangeSettings>();
    settings->timeout = options.timeout;
    settings->publish = std::move(options.publish);
    settings_ = std::move(settings);
  }

  asio::awaitable<StreamResponse> Open(StreamRequest request) override {
    // Empty means the body is known only as it streams, so the exchange captures it for the
    // inspector itself. This differs from a value holding a null body, which says there was none.
    std::optional<common::Body> wholeBody;
    co_return co_await Open(std::move(request), wholeBody);
  }

  asio::awaitable<ForwardResult> Forward(ForwardRequest request) override {
    const auto started = std::chrono::steady_clock::now();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    StreamRequest stream;
    stream.method = request.method;
    stream.path = request.path;
    stream.headers = request.headers;
    stream.remote = request.remote;
    stream.host = request.host;
    stream.scheme = request.scheme;
    // An empty body counts as none for GET, also when the method is left empty. A POST with an
    // empty body still gets a pipe and so goes out with "Content-Length: 0".
    const bool hasBody = request.body && !(request.body->empty() && (request.method == "GET" || request.method.empty()));
    if (hasBody) {
      // Unbounded, so the whole body fits in one Push although nobody is reading yet.
      stream.body = std::make_shared<support::BytePipe>(executor, SIZE_MAX);
      stream.body->Push(*request.body);
      stream.body->Finish();
      stream.bodyLength = request.body->size();
    }
    std::optional<common::Body> wholeBody = request.body;
    StreamResponse response = co_await Open(std::move(stream), wholeBody);
    if (!response.stream) {
      co_return ForwardResult{response.status, std::move(response.headers), std::move(response.body),
                              std::move(response.target), response.durationMs};
    }
    // The body is held whole here, so it is bounded, and the one deadline covers it too.
    support::BytePipe& body = *response.stream;
    asio::steady_timer deadline(executor);
    // Counted from the start of the call, not from the head: with 30000 ms and a head after 20000
    // ms, 10000 ms remain for the body.
    deadline.expires_at(started + settings_->timeout);
    // Shared: an expiry already queued when the timer is cancelled still runs after this frame.
    auto timedOut = std::make_shared<bool>(false);
    deadline.async_wait([timedOut, stream = response.stream](const boost::system::error_code& ec) {
      if (ec) return;
      *timedOut = true;
      // The flag is set before this, so the loop finds it once the cancelled pipe gives an empty
      // piece.
      stream->Cancel();
    });
    std::string held;
    // The announced length is only a hint: one above kMaxHeldBody reserves no more than that.
    if (response.length) held.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*response.length, kMaxHeldBody)));
    std::string failure;
    for (;;) {
      std::string piece = co_await body.Read();
      // An empty piece means the end, whatever the cause; a normal finish leaves `failure` empty.
      if (piece.empty()) {
        if (*timedOut) {
          failure = "timed out after " + std::to_string(settings_->timeout.count()) + " ms before the body ended";
        } else if (body.CurrentState() == support::BytePipe::State::kAborted) {
          failure = body.AbortReason();
        }
        break;
      }
      // Checked before appending, so `held` stays within the limit; a body of exactly 52428800
      // bytes still passes.
      if (held.size() + piece.size() > kMaxHeldBody) {
        body.Cancel();
        failure = "the response body is larger than " + std::to_string(kMaxHeldBody) + " bytes";
        break;
      }
      held.append(piece);
    }
    deadline.cancel();
    // The upstream's status and headers are dropped here, since the client must not take a partial
    // body for a complete answer.
    if (!failure.empty()) {
      co_return ForwardResult{502, nullptr, common::MakeBody("upstream: " + failure), std::move(response.target),
                              response.durationMs};
    }
    co_return ForwardResult{response.status, std::move(response.headers), common::MakeBody(std::move(held)),
                            std::move(response.target), response.durationMs};
  }

 private:
  asio::awaitable<StreamResponse> Open(StreamRequest request, std::optional<common::Body> wholeBody) {
    // A caller's cancellation must neither abandon the exchange nor surface as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    const routing::Rule* rule = table_.Match(request.path);
    if (!rule) {
      // Each refusal in this method cancels the body pipe too, to tell its producer that nobody
      // will read.
      if (request.body) request.body->Cancel();
      co_return StreamRefusal("no route matched: " + request.path, kNoTarget);
    }
    std::string target = rule->Target();
    // The body argument is null because the bytes travel in the pipe of `flow`.
    auto built = BuildRequest(request.method, target + request.path, request.headers, nullptr, request.remote,
                              request.host, request.scheme);
    if (!built) {
      if (request.body) request.body->Cancel();
      co_return StreamRefusal(built.error().message(), std::move(target));
    }
    // ParseUrl accepts any scheme, so unknown ones are stopped here.
    if (rule->scheme != "http" && rule->scheme != "https") {
      if (request.body) request.body->Cancel();
      co_return StreamRefusal("upstream: unsupported protocol " + support::Quote(rule->scheme), std::move(target));
    }
    if (support::Error err = CheckFields(*built)) {
      if (request.body) request.body->Cancel();
      co_return StreamRefusal("upstream: " + err.message(), std::move(target));
    }
    ExchangeOrigin origin;
    if (settings_->publish) {
      origin = ExchangeOrigin{request.method, request.path, request.headers, request.remote, std::move(wholeBody)};
    }
    UpstreamKey key{rule->scheme, static_cast<int>(rule->port)};
    // Moves the pipe out of `request`, so it comes after the last refusal that cancels it.
    ExchangeFlow flow{std::move(request.body), request.bodyLength, request.upgrade, request.readAhead};
    StreamResponse response =
        co_await RunExchange(pool_, std::move(key), std::move(*built), std::move(flow), std::move(origin), settings_);
    // RunExchange leaves the target empty; its 502s get it here as well.
    response.target = std::move(target);
    co_return response;
  }

  routing::Table table_;
  std::shared_ptr<UpstreamPool> pool_;
  std::shared_ptr<const ExchangeSettings> settings_;
};

}  // namespace

std::shared_ptr<Proxy> NewProxy(asio::io_context& io, const routing::Table& table, bool insecure,
                                ProxyOptions options) {
  return std::make_shared<UpstreamProxy>(io, table, insecure, std::move(options));
}

std::shared_ptr<Proxy> NewProxy(asio::io_context& io, const routing::Table& table, bool insecure) {
  return NewProxy(io, table, insecure, ProxyOptions{});
}

}  // namespace client::forwarder
