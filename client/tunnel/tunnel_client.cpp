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
#include "client/tunnel/multiplexed.h"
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
std::string HostOf(const common::Headers& headers) {
  if (!headers) return {};
  for (const auto& [name, values] : *headers) {
    if (values && !values->empty() && support::EqualFold(name, "Host")) return values->front();
  }
  return {};
}

std::string ConnectingLine(const ServerUrl& url) {
  return std::string(color::kBlue) + "[*]" + std::string(color::kReset) + " Connecting " + url.text + "…\n";
}

std::string RetryNotice(const support::Error& err) {
  return "\n" + std::string(color::kYellow) + "[!]" + std::string(color::kReset) + " " + err.message() +
         " — retrying in 5s…\n";
}

void PrintBanner(const std::string& publicUrl, const routing::Table& table) {
  std::vector<std::string> lines;
  lines.push_back(std::string(color::kBold) + "Pontivex" + std::string(color::kReset) + " — tunnel mode");
  lines.emplace_back();
  lines.push_back("Public  : " + std::string(color::kGreen) + publicUrl + std::string(color::kReset));
  lines.emplace_back("Routes  :");
  for (std::string& line : console::TableLines(table)) lines.push_back(std::move(line));
  console::PrintBox(lines);
  console::PrintLogHeader();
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
  static void WsWrite(const std::shared_ptr<Connection>& conn, std::string_view type, const Payload& payload) {
    support::Result<std::string> text = common::Encode(type, payload);
    if (!text || !conn) return;
    conn->Send(std::move(*text));
  }

  // Both take the state by value so that it lives as long as their frames do.
  static asio::awaitable<void> Run(std::shared_ptr<Impl> self) {
    asio::steady_timer wait(self->executor);
    for (;;) {
      if (support::Error err = co_await Connect(self)) support::WriteStdout(RetryNotice(err));
      wait.expires_after(self->settings.retry);
      co_await wait.async_wait(kAwait);
    }
  }

  static asio::awaitable<support::Error> Connect(std::shared_ptr<Impl> self) {
    const TunnelConfig& config = self->config;
    const TunnelSettings& settings = self->settings;
    const asio::any_io_executor& executor = self->executor;
    const ServerUrl url = BuildServerUrl(config.serverAddr);
    support::WriteStdout(ConnectingLine(url));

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

    WsWrite(conn, common::kTypeRegister, common::RegisterPayload{config.token, config.subdomain});
    conn->SetReadDeadline(settings.ack);
    support::Error ackErr = co_await conn->ReadMessage();
    conn->ClearReadDeadline();
    if (ackErr) co_return support::Error::Wrap("register ack: ", ackErr);

    // Decoding failures of the answer are not acted on: whatever decoded is used.
    common::Message answer = common::Decode(conn->message()).message;
    conn->ReleaseMessage();
    if (answer.type == common::kTypeError) {
      common::ErrorPayload refusal;
      (void)common::DecodePayload(answer.payload, refusal);
      co_return support::Error("server: " + refusal.message);
    }
    common::RegisteredPayload registered;
    (void)common::DecodePayload(answer.payload, registered);
    const auto announce = [self, publicUrl = registered.publicUrl] {
      PrintBanner(publicUrl, self->config.table);
      if (self->config.onRegistered) self->config.onRegistered(publicUrl);
    };

    asio::co_spawn(executor, KeepAlive(self, conn, keepAliveTimer), asio::detached);

    const auto serveJson = [self, conn, executor](common::RequestPayload request) {
      // A task per request: a slow upstream holds up neither the reading nor other requests.
      asio::co_spawn(executor, Handle(self, conn, std::move(request)), asio::detached);
    };
    if (registered.multiplex == common::kMultiplexH2) {
      // The banner once the switch has gone out: whoever reacts to it finds the relay knowing
      // the protocol already.
      co_return co_await ServeMultiplexed(executor, conn, config.proxy, serveJson, announce);
    }
    announce();

    for (;;) {
      if (support::Error err = co_await conn->ReadMessage()) co_return support::Error::Wrap("read: ", err);
      // The payload is decoded where it lies in the read buffer: a large body then exists as
      // message text and decoded bytes, never also as a copy of the text.
      const common::MessageView message = common::DecodeView(conn->message()).message;
      common::RequestPayload request;
      const bool usable = message.type == common::kTypeRequest && !common::DecodePayload(message.payload, request);
      conn->ReleaseMessage();
      if (!usable) continue;  // other types and undecodable requests are skipped silently
      serveJson(std::move(request));
    }
  }

  static asio::awaitable<void> KeepAlive(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                         std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      timer->expires_after(self->settings.keepAlive);
      auto [ec] = co_await timer->async_wait(kAwait);
      if (ec || conn->Closed()) co_return;
      WsWrite(conn, common::kTypePing, common::PingPayload{});
    }
  }

  static asio::awaitable<void> Handle(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn,
                                      common::RequestPayload request) {
    // Named first: g++ 12 mishandles a braced temporary passed by value to a coroutine.
    forwarder::ForwardRequest forward{request.method, request.path, request.headers, request.body, request.remoteIp,
                                      HostOf(request.headers)};
    // The relay's own account of how the visitor came (it drops any a visitor sent).
    forward.scheme = forwarder::RelayedScheme(request.headers);
    forwarder::ForwardResult result = co_await self->config.proxy->Forward(std::move(forward));
    console::PrintRow(console::TimeOfDay(), request.method, request.path, result.status, result.durationMs,
                      result.target);
    const common::ResponsePayload response{std::move(request.requestId), result.status, std::move(result.headers),
                                           std::move(result.body), result.durationMs};
    // Large bodies are encoded while they are written, never beside the body as a whole text.
    if (response.body && response.body->size() >= kStreamedBodyBytes) {
      support::Result<common::SplitText> split = common::EncodeSplit(common::kTypeResponse, response);
      if (split) conn->Send(std::move(*split));
      co_return;
    }
    WsWrite(conn, common::kTypeResponse, response);
  }
};

TunnelClient::TunnelClient(asio::any_io_executor executor, TunnelConfig config)
    : TunnelClient(std::move(executor), std::move(config), TunnelSettings{}) {}

TunnelClient::TunnelClient(asio::any_io_executor executor, TunnelConfig config, TunnelSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(config), settings)) {}

TunnelClient::~TunnelClient() = default;

asio::awaitable<void> TunnelClient::Run() { return Impl::Run(impl_); }

asio::awaitable<support::Error> TunnelClient::Connect() { return Impl::Connect(impl_); }

asio::awaitable<void> RunTunnelClient(TunnelConfig config) {
  TunnelClient client(co_await asio::this_coro::executor, std::move(config));
  co_await client.Run();
}

}  // namespace client::tunnel
