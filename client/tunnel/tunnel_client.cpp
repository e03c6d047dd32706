// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive: the
// frame's own operator new and delete are paired).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/tunnel/tunnel_client.h"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/tunnel/connection.h"
#include "client/tunnel/server_url.h"
#include "common/messages.h"
#include "console/box.h"
#include "console/color.h"
#include "console/request_log.h"
#include "support/completion_tokens.h"
#include "support/http_text.h"
#include "support/output.h"

namespace client::tunnel {

namespace asio = boost::asio;
namespace color = console::color;

namespace {

using support::kAwait;
// From this body size on, a response is sent as head, body and tail (Connection::Send).
constexpr std::size_t kStreamedBodyBytes = 16 * 1024;

// Runs an action when the scope ends, on every path (co_return included).
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The Host the visitor used, as the relay passed it on; empty when it sent none.
std::string hostOf(const common::Headers& headers) {
  if (!headers) return {};
  for (const auto& [name, values] : *headers) {
    if (values && !values->empty() && support::EqualFold(name, "Host")) return values->front();
  }
  return {};
}

std::string connectingLine(const ServerUrl& url) {
  return std::string(color::blue) + "[*]" + std::string(color::reset) + " Connecting " + url.text + "…\n";
}

std::string retryNotice(const support::Error& err) {
  return "\n" + std::string(color::yellow) + "[!]" + std::string(color::reset) + " " + err.message() +
         " — retrying in 5s…\n";
}

void printBanner(const std::string& publicUrl, const routing::Table& table) {
  std::vector<std::string> lines;
  lines.push_back(std::string(color::bold) + "Pontivex" + std::string(color::reset) + " — tunnel mode");
  lines.emplace_back();
  lines.push_back("Public  : " + std::string(color::green) + publicUrl + std::string(color::reset));
  lines.emplace_back("Routes  :");
  for (std::string& line : console::tableLines(table)) lines.push_back(std::move(line));
  console::printBox(lines);
  console::printLogHeader();
}

}  // namespace

struct TunnelClient::Impl {
  Impl(asio::any_io_executor ex, TunnelConfig cfg, TunnelSettings t)
      : executor(std::move(ex)), config(std::move(cfg)), settings(t) {}

  asio::any_io_executor executor;
  const TunnelConfig config;
  const TunnelSettings settings;

  // All writes of a lifetime go to the connection that lifetime made, never to a later one:
  // a response whose connection has ended is dropped rather than sent where its request was
  // never relayed. The connection's queue serializes the messages.
  template <class Payload>
  static void wsWrite(const std::shared_ptr<Connection>& conn, std::string_view type, const Payload& payload) {
    support::Result<std::string> text = common::Encode(type, payload);
    if (!text || !conn) return;
    conn->Send(std::move(*text));
  }

  // Both take the state by value so that it lives as long as their frames do.
  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    asio::steady_timer wait(self->executor);
    for (;;) {
      if (support::Error err = co_await connect(self)) support::WriteStdout(retryNotice(err));
      wait.expires_after(self->settings.retry);
      co_await wait.async_wait(kAwait);
    }
  }

  static asio::awaitable<support::Error> connect(std::shared_ptr<Impl> self) {
    const TunnelConfig& config = self->config;
    const TunnelSettings& settings = self->settings;
    const asio::any_io_executor& executor = self->executor;
    const ServerUrl url = buildServerUrl(config.serverAddr);
    support::WriteStdout(connectingLine(url));

    const DialOptions options{config.insecure, settings.handshake, settings.maxMessageBytes};
    auto dialed = co_await Dial(executor, url, options);
    if (!dialed) co_return support::Error::Wrap("dial: ", dialed.error());
    const std::shared_ptr<Connection> conn = std::move(*dialed);
    // One keep-alive task per connection; it ends with the lifetime that started it.
    const auto keepAliveTimer = std::make_shared<asio::steady_timer>(executor);
    ScopeExit endOfLifetime([&conn, &keepAliveTimer] {
      keepAliveTimer->cancel();
      conn->Close();
    });

    wsWrite(conn, common::kTypeRegister, common::RegisterPayload{config.token, config.subdomain});
    conn->setReadDeadline(settings.ack);
    support::Error ackErr = co_await conn->ReadMessage();
    conn->clearReadDeadline();
    if (ackErr) co_return support::Error::Wrap("register ack: ", ackErr);

    // Decoding failures of the answer are not acted on: whatever decoded is used.
    common::Message answer = common::Decode(conn->message()).message;
    conn->releaseMessage();
    if (answer.Type == common::kTypeError) {
      common::ErrorPayload refusal;
      (void)common::DecodePayload(answer.Payload, refusal);
      co_return support::Error("server: " + refusal.Message);
    }
    common::RegisteredPayload registered;
    (void)common::DecodePayload(answer.Payload, registered);
    printBanner(registered.PublicURL, config.table);

    asio::co_spawn(executor, keepAlive(self, conn, keepAliveTimer), asio::detached);

    for (;;) {
      if (support::Error err = co_await conn->ReadMessage()) co_return support::Error::Wrap("read: ", err);
      // The payload is decoded where it lies in the read buffer: a large body then exists as
      // message text and decoded bytes, never also as a copy of the text.
      const common::MessageView message = common::DecodeView(conn->message()).message;
      common::RequestPayload request;
      const bool usable = message.Type == common::kTypeRequest && !common::DecodePayload(message.Payload, request);
      conn->releaseMessage();
      if (!usable) continue;  // other types and undecodable requests are skipped silently
      // A task per request: a slow upstream holds up neither the reading nor other requests.
      asio::co_spawn(executor, handle(self, conn, std::move(request)), asio::detached);
    }
  }

  static asio::awaitable<void> keepAlive(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                         std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      timer->expires_after(self->settings.keepAlive);
      auto [ec] = co_await timer->async_wait(kAwait);
      if (ec || conn->closed()) co_return;
      wsWrite(conn, common::kTypePing, common::PingPayload{});
    }
  }

  static asio::awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                      common::RequestPayload request) {
    // Named first: g++ 12 mishandles a braced temporary passed by value to a coroutine.
    forwarder::ForwardRequest forward{request.Method, request.Path, request.Headers, request.Body, request.RemoteIP,
                                      hostOf(request.Headers)};
    forwarder::ForwardResult result = co_await self->config.proxy->Forward(std::move(forward));
    console::printRow(console::timeOfDay(), request.Method, request.Path, result.status, result.durationMs,
                      result.target);
    const common::ResponsePayload response{std::move(request.RequestID), result.status, std::move(result.headers),
                                           std::move(result.body), result.durationMs};
    // Large bodies are encoded while they are written, never beside the body as a whole text.
    if (response.Body && response.Body->size() >= kStreamedBodyBytes) {
      support::Result<common::SplitText> split = common::EncodeSplit(common::kTypeResponse, response);
      if (split) conn->Send(std::move(*split));
      co_return;
    }
    wsWrite(conn, common::kTypeResponse, response);
  }
};

TunnelClient::TunnelClient(asio::any_io_executor executor, TunnelConfig config)
    : TunnelClient(std::move(executor), std::move(config), TunnelSettings{}) {}

TunnelClient::TunnelClient(asio::any_io_executor executor, TunnelConfig config, TunnelSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(config), settings)) {}

TunnelClient::~TunnelClient() = default;

asio::awaitable<void> TunnelClient::Run() { return Impl::run(impl_); }

asio::awaitable<support::Error> TunnelClient::connect() { return Impl::connect(impl_); }

asio::awaitable<void> runTunnelClient(TunnelConfig config) {
  TunnelClient client(co_await asio::this_coro::executor, std::move(config));
  co_await client.Run();
}

}  // namespace client::tunnel
