// GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete; the pairing is
// correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/forwarder/upstream_connection.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "support/no_delay.h"
#include "support/tls_context.h"

namespace client::forwarder {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

constexpr auto kAwaitEc = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
// Idle connections kept per upstream; more than this many at once are closed when released.
// Sized for the concurrency of HTTP/2 clients (64 connections with 10 streams each is 640
// exchanges in flight): a smaller pool would close most connections after one exchange and open
// new ones for the next, each with a name lookup, a handshake and a socket left in TIME_WAIT.
constexpr std::size_t kMaxIdlePerUpstream = 1024;
// A connection idle for longer is not trusted any more: common development servers drop idle
// connections after 5 s, and one dropped just as it is reused would fail a streamed request.
constexpr std::chrono::seconds kMaxIdleAge{4};

const char* const kHost = "localhost";

}  // namespace

UpstreamConnection::UpstreamConnection(tcp::socket socket, std::unique_ptr<ssl::stream<tcp::socket>> tls,
                                       UpstreamKey key)
    : tls_(std::move(tls)), key_(std::move(key)) {
  if (!tls_) plain_.emplace(std::move(socket));
}

UpstreamConnection::~UpstreamConnection() { Close(); }

tcp::socket& UpstreamConnection::Tcp() { return tls_ ? tls_->next_layer() : *plain_; }

asio::awaitable<std::size_t> UpstreamConnection::ReadSome(asio::mutable_buffer buffer, error_code& ec) {
  if (tls_) co_return co_await tls_->async_read_some(buffer, kAwaitEc(ec));
  co_return co_await plain_->async_read_some(buffer, kAwaitEc(ec));
}

asio::awaitable<void> UpstreamConnection::WriteAll(std::span<const asio::const_buffer> buffers, error_code& ec) {
  if (tls_) {
    co_await asio::async_write(*tls_, buffers, kAwaitEc(ec));
  } else {
    co_await asio::async_write(*plain_, buffers, kAwaitEc(ec));
  }
}

asio::awaitable<void> UpstreamConnection::ShutdownSend() {
  error_code ignored;
  if (tls_) {
    // A TLS shutdown would wait for the peer's close_notify while the other direction still
    // reads; the connection is closed instead, which the peer sees as the end as well.
    Close();
    co_return;
  }
  plain_->shutdown(tcp::socket::shutdown_send, ignored);
}

void UpstreamConnection::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  Tcp().close(ignored);
}

bool UpstreamConnection::LooksReusable() {
  if (closed_) return false;
  char probe;
  const ssize_t n = ::recv(Tcp().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

UpstreamPool::UpstreamPool(asio::any_io_executor executor, TlsSettings tls) : executor_(std::move(executor)) {
  support::TlsClientOptions options;
  options.verify = !tls.insecure;
  options.hostName = kHost;
  options.caPem = std::move(tls.caPem);
  // A context that cannot be made fails only the https exchanges, when they come.
  auto context = support::MakeTlsClientContext(options);
  if (context.Ok()) {
    tlsContext_ = std::move(context).value();
  } else {
    tlsError_ = context.error();
  }
}

UpstreamPool::~UpstreamPool() = default;

std::size_t UpstreamPool::IdleCount() const {
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

asio::awaitable<support::Result<std::shared_ptr<UpstreamConnection>>> UpstreamPool::Acquire(const UpstreamKey& key,
                                                                                            bool& reused,
                                                                                            Watchdog& watchdog) {
  const auto now = std::chrono::steady_clock::now();
  if (auto it = idle_.find(key); it != idle_.end()) {
    auto& list = it->second;
    while (!list.empty()) {
      std::shared_ptr<UpstreamConnection> candidate = std::move(list.back());
      list.pop_back();
      if (now - candidate->idleSince < kMaxIdleAge && candidate->LooksReusable()) {
        reused = true;
        co_return candidate;
      }
    }
  }
  reused = false;
  co_return co_await Connect(key, watchdog);
}

void UpstreamPool::Release(std::shared_ptr<UpstreamConnection> connection) {
  if (!connection || connection->Closed()) return;
  auto& list = idle_[connection->Key()];
  if (list.size() >= kMaxIdlePerUpstream) return;  // closed by its destructor
  connection->idleSince = std::chrono::steady_clock::now();
  list.push_back(std::move(connection));
}

asio::awaitable<support::Result<std::shared_ptr<UpstreamConnection>>> UpstreamPool::Connect(const UpstreamKey& key,
                                                                                            Watchdog& watchdog) {
  const std::string where = std::string(kHost) + ":" + std::to_string(key.port);
  // Every way out leaves the watchdog pointing at nothing of this frame.
  struct ClearOnExit {
    Watchdog& watchdog;
    ~ClearOnExit() { watchdog.stop = nullptr; }
  } clear{watchdog};
  error_code ec;
  tcp::resolver resolver(executor_);
  watchdog.stop = [&resolver] { resolver.cancel(); };
  const auto endpoints = co_await resolver.async_resolve(kHost, std::to_string(key.port), kAwaitEc(ec));
  if (ec) co_return support::Error("lookup " + std::string(kHost) + ": " + ec.message());
  tcp::socket socket(executor_);
  watchdog.stop = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  if (watchdog.expired) socket.close(ec);
  co_await asio::async_connect(socket, endpoints, kAwaitEc(ec));
  if (ec) co_return support::Error("connect " + where + ": " + ec.message());
  (void)support::SetNoDelay(socket);
  if (key.scheme != "https") {
    co_return std::make_shared<UpstreamConnection>(std::move(socket), nullptr, key);
  }
  if (!tlsContext_) co_return tlsError_;
  auto tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tlsContext_);
  watchdog.stop = [stream = tls.get()] {
    error_code ignored;
    stream->next_layer().close(ignored);
  };
  SSL_set_tlsext_host_name(tls->native_handle(), kHost);
  co_await tls->async_handshake(ssl::stream_base::client, kAwaitEc(ec));
  if (ec) co_return support::Error("tls handshake with " + where + ": " + ec.message());
  tcp::socket unused(executor_);
  co_return std::make_shared<UpstreamConnection>(std::move(unused), std::move(tls), key);
}

}  // namespace client::forwarder
