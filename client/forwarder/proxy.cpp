#include "client/forwarder/proxy.h"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "client/forwarder/curl_multi.h"
#include "client/forwarder/exchange.h"
#include "client/forwarder/proxy_options.h"
#include "client/inspector/hub.h"
#include "routing/route.h"

namespace client::forwarder {

namespace asio = boost::asio;

namespace {

const std::string kNoTarget = "—";

ForwardResult Refusal(std::string body, std::string target) {
  return ForwardResult{502, nullptr, common::MakeBody(std::move(body)), std::move(target), 0};
}

// The caller's side of one exchange. The exchange calls Finish once, on the loop; the event is
// published whether or not the caller is still waiting.
struct Delivery {
  asio::io_context& io;
  std::function<void(inspector::InspectorEvent)> publish;
  ForwardRequest request;
  std::string target;
  std::function<void(ForwardResult)> resume;

  void Finish(ExchangeOutcome outcome) {
    if (outcome.answered) {
      inspector::InspectorEvent event;
      event.RequestID = outcome.requestId;
      event.Method = request.method;
      event.Path = request.path;
      event.Headers = request.headers;
      event.ReqBody = request.body;
      event.StatusCode = outcome.status;
      event.ResHeaders = outcome.headers;
      event.ResBody = outcome.body;
      event.DurationMs = outcome.durationMs;
      event.RemoteIP = request.remote;
      event.Timestamp = common::Time::NowLocal();
      asio::post(io, [publish = publish, event = std::move(event)]() mutable { publish(std::move(event)); });
    }
    resume(ForwardResult{outcome.status, std::move(outcome.headers), std::move(outcome.body), std::move(target),
                         outcome.durationMs});
  }
};

class CurlProxy final : public Proxy {
 public:
  CurlProxy(asio::io_context& io, routing::Table table, bool insecure, ProxyOptions options)
      : io_(io), table_(std::move(table)), multi_(io) {
    auto settings = std::make_shared<ExchangeSettings>();
    settings->timeout = options.timeout;
    settings->insecure = insecure;
    settings->caPem = std::move(options.caPem);
    settings_ = std::move(settings);
    publish_ = options.publish ? std::move(options.publish) : &inspector::publishEvent;
  }

  asio::awaitable<ForwardResult> Forward(ForwardRequest request) override {
    // A caller's cancellation must neither abandon the exchange nor surface as an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    const routing::Rule* rule = table_.Match(request.path);
    if (!rule) co_return Refusal("no route matched: " + request.path, kNoTarget);
    std::string target = rule->Target();
    auto built = BuildRequest(request.method, target + request.path, request.headers, request.body, request.remote);
    if (!built) co_return Refusal(built.error().message(), std::move(target));

    // No cancellation slot is installed: the exchange runs to its end even if the caller's
    // coroutine is cancelled or abandoned.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ForwardResult)>(
        [&](auto handler) {
          using Handler = decltype(handler);
          auto waiting = std::make_shared<Handler>(std::move(handler));
          auto delivery = std::make_shared<Delivery>(
              Delivery{io_, publish_, std::move(request), std::move(target), nullptr});
          delivery->resume = [waiting](ForwardResult result) {
            auto executor = asio::get_associated_executor(*waiting);
            asio::post(executor, [waiting, result = std::move(result)]() mutable {
              std::move (*waiting)(std::move(result));
            });
          };
          auto exchange = std::make_shared<Exchange>(std::move(*built), settings_,
                                                     [delivery](ExchangeOutcome outcome) {
                                                       delivery->Finish(std::move(outcome));
                                                     });
          exchange->Begin(multi_);
        },
        asio::use_awaitable);
  }

 private:
  asio::io_context& io_;
  routing::Table table_;
  std::shared_ptr<const ExchangeSettings> settings_;
  std::function<void(inspector::InspectorEvent)> publish_;
  // Last member: its destructor ends the exchanges still running, which use the members above.
  CurlMulti multi_;
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::shared_ptr<Proxy> NewProxy(asio::io_context& io, const routing::Table& table, bool insecure,
                                ProxyOptions options) {
  InitCurlOnce();
  return std::make_shared<CurlProxy>(io, table, insecure, std::move(options));
}

std::shared_ptr<Proxy> NewProxy(asio::io_context& io, const routing::Table& table, bool insecure) {
  return NewProxy(io, table, insecure, ProxyOptions{});
}

}  // namespace client::forwarder
