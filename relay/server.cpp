#include "relay/server.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "console/color.h"
#include "relay/event_loops.h"
#include "relay/memory_release.h"
#include "relay/peer_link.h"
#include "relay/state.h"
#include "support/accept_loop.h"
#include "support/completion_tokens.h"
#include "support/output.h"
#include "support/process.h"
#include "support/tls_context.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using support::kAwait;

// Free memory the allocator may keep for reuse beyond what the relay uses, and how the rest goes
// back to the system (see memory_release.h): memory free at every sample over 4 s goes, so what
// a burst left behind is gone some 4 to 5 s after it.
constexpr std::uint64_t kKeptFreeMemory = 4ull << 20;
constexpr std::chrono::milliseconds kMemorySampleInterval{500};
constexpr std::size_t kMemorySamples = 8;

// A relayed answer may carry the client's full 50 MiB body, whatever the public limit.
constexpr std::uint64_t kClientBodyCap = 50ull << 20;
constexpr std::uint64_t kHeaderRoom = 4ull << 20;

std::uint64_t Base64Size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

support::Result<tcp::endpoint> ParseListen(std::string_view listen) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return support::Error("listen: missing port in " + std::string(listen));
  std::string host(listen.substr(0, colon));
  const std::string portText(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText.substr(0, 6))) > 65535)
    return support::Error("listen: invalid port in " + std::string(listen));
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return support::Error("listen: " + host + " is not an IP address");
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

support::Error Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view what) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::Error::Wrap("listen " + std::string(what) + ": ", support::Error::FromCode(ec));
  return support::Error();
}

std::string Describe(const tcp::endpoint& bound) {
  const std::string host = bound.address().to_string();
  return (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
}

// Tells the log about connections the caps refused: at most once a second, with how many.
void NoteRefusal(RelayState& st, const std::string& remoteIp, const std::string& reason) {
  ++st.refusedConnections;
  const auto now = std::chrono::steady_clock::now();
  if (now - st.lastRefusalNotice < std::chrono::seconds(1)) return;
  Notice(st, "connection from " + remoteIp + " refused: " + reason + " (" + std::to_string(st.refusedConnections) +
                 " refused since the last notice)");
  st.refusedConnections = 0;
  st.lastRefusalNotice = now;
}

// A TLS connection: its handshake, then its requests. (A plain one goes to ServeHttp at once,
// with no frame of its own around it: an idle connection holds nothing it does not need.)
asio::awaitable<void> ServeTls(std::shared_ptr<RelayState> state, std::size_t loop, tcp::socket socket,
                               std::string remoteIp, ConnectionLimits::Slot slot) {
  // The accept loop has turned Nagle's algorithm off.
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *state->tls);
  beast::get_lowest_layer(stream).expires_after(state->config.headerTimeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (hec) co_return;
  ConnectionOrigin from{std::move(remoteIp), "https", false, {}};
  co_await ServeHttp(state, loop, support::AnyStream::Tls(std::move(stream)), std::move(from), std::move(slot));
}

// A connection another relay of the cluster passes on: its first line proves where it comes
// from and names the visitor; then it is a public connection like any other.
asio::awaitable<void> ServePeer(std::shared_ptr<RelayState> state, std::size_t loop, tcp::socket socket,
                                std::string peerIp, ConnectionLimits::Slot slot) {
  beast::tcp_stream stream(std::move(socket));
  std::string line;
  auto buffer = asio::dynamic_buffer(line, kPeerPreambleLimit);
  stream.expires_after(state->config.headerTimeout);
  auto [rec, n] = co_await asio::async_read_until(stream, buffer, "\r\n", kAwait);
  std::optional<PeerVisitor> visitor;
  if (!rec) visitor = ReadPeerPreamble(std::string_view(line).substr(0, n - 2), state->cluster->Proof());
  if (!visitor) {
    Notice(*state, "connection on the node address from " + peerIp + " refused: not a relay of this cluster");
    co_return;
  }
  ConnectionOrigin from{std::move(visitor->remoteIp), std::move(visitor->scheme), true, line.substr(n)};
  co_await ServeHttp(state, loop, support::AnyStream::Plain(std::move(stream)), std::move(from), std::move(slot));
}

// Tells the log when accepting pauses for want of descriptors or memory: at most once a second,
// with how many pauses there were.
void NotePause(RelayState& st, const beast::error_code& failure, std::chrono::milliseconds pause) {
  ++st.acceptPauses;
  const auto now = std::chrono::steady_clock::now();
  if (now - st.lastPauseNotice < std::chrono::seconds(1)) return;
  Notice(st, "accepting paused for " + std::to_string(pause.count()) + " ms: " + failure.message() +
                 " (pauses since the last notice: " + std::to_string(st.acceptPauses) + ")");
  st.acceptPauses = 0;
  st.lastPauseNotice = now;
}

// Admits each accepted connection through the caps and serves it on a coroutine of its own, on
// the loop the socket was accepted onto.
void AdmitAndServe(const std::shared_ptr<RelayState>& state, std::size_t loop, tcp::socket socket, bool fromPeer) {
  if (state->stopped) return;  // accepted just before Stop; the socket closes here
  beast::error_code pec;
  const auto peer = socket.remote_endpoint(pec);
  if (pec) return;  // already gone
  std::string remoteIp = peer.address().to_string();
  std::string refusal;
  // Many visitors come through one relay of the cluster: its links count only in the total.
  ConnectionLimits::Slot slot = state->connections->Admit(remoteIp, refusal, !fromPeer);
  if (!slot.Admitted()) {
    NoteRefusal(*state, remoteIp, refusal);
    return;  // the socket closes here
  }
  const auto executor = socket.get_executor();
  if (fromPeer) {
    asio::co_spawn(executor, ServePeer(state, loop, std::move(socket), std::move(remoteIp), std::move(slot)),
                   asio::detached);
  } else if (state->tls) {
    asio::co_spawn(executor, ServeTls(state, loop, std::move(socket), std::move(remoteIp), std::move(slot)),
                   asio::detached);
  } else {
    // Named first: g++ 12 mishandles braced temporaries passed by value into a coroutine.
    support::AnyStream stream = support::AnyStream::Plain(beast::tcp_stream(std::move(socket)));
    ConnectionOrigin from{std::move(remoteIp), "http", false, {}};
    asio::co_spawn(executor, ServeHttp(state, loop, std::move(stream), std::move(from), std::move(slot)),
                   asio::detached);
  }
}

// Accepts until Stop closes the acceptor. Should accepting fail for good, the relay cannot go on
// without its listener: the failure is kept for Failure() and the loop is stopped, so that
// io_context::run returns and the program exits with it.
asio::awaitable<void> AcceptLoop(std::shared_ptr<RelayState> state, bool peers) {
  tcp::acceptor& acceptor = peers ? state->nodeAcceptor : state->acceptor;
  support::AcceptLoopOptions options;
  // The loops take new connections in turn. The accept loop asks for the executor right before
  // each accept and hands the socket over right after it, so `loop` is that socket's loop.
  auto loop = std::make_shared<std::size_t>(0);
  options.socketExecutor = [state, loop] {
    *loop = state->nextLoop++ % state->loops.size();
    return state->loops[*loop];
  };
  options.onSocket = [state, loop, peers](tcp::socket socket) {
    AdmitAndServe(state, *loop, std::move(socket), peers);
  };
  options.onPause = [state](const beast::error_code& failure, std::chrono::milliseconds pause) {
    NotePause(*state, failure, pause);
  };
  support::Error failure = co_await support::AcceptLoop(acceptor, std::move(options));
  if (!failure || state->stopped) co_return;
  state->failure = peers ? support::Error::Wrap("node address: ", failure) : std::move(failure);
  static_cast<asio::io_context&>(acceptor.get_executor().context()).stop();
}

// Samples what the allocator holds free and gives back what stayed free for the whole window.
// Ends with Stop.
asio::awaitable<void> ReleaseFreedMemory(std::shared_ptr<RelayState> state) {
  FreeMemoryWindow window(kMemorySamples, kKeptFreeMemory);
  while (!state->stopped) {
    state->memoryRelease.expires_after(kMemorySampleInterval);
    auto [ec] = co_await state->memoryRelease.async_wait(kAwait);
    if (ec || state->stopped) co_return;
    const std::optional<std::uint64_t> free = support::AllocatorFreeBytes();
    if (!free) co_return;
    support::ReleaseAllocatorMemory(window.Sample(*free));
  }
}

}  // namespace

void Notice(const RelayState& st, const std::string& text) {
  if (st.config.logRequests)
    support::WriteStdout(std::string(console::color::kBlue) + "[*]" + std::string(console::color::kReset) +
                         " " + text + "\n");
}

RelayServer::RelayServer(std::shared_ptr<RelayState> state, std::unique_ptr<EventLoops> loops)
    : state_(std::move(state)), loops_(std::move(loops)) {}

RelayServer::~RelayServer() = default;

support::Result<std::shared_ptr<RelayServer>> RelayServer::Start(asio::io_context& io, RelayConfig config,
                                                                std::string_view listen) {
  auto endpoint = ParseListen(listen);
  if (!endpoint.Ok()) return endpoint.error();
  if (config.loops == 0) return support::Error("threads: at least one event loop is needed");
  auto loops = std::make_unique<EventLoops>(io, config.loops);
  auto state = std::make_shared<RelayState>(io, std::move(config), loops->Executors());
  if (!state->config.tlsCertPem.empty() || !state->config.tlsKeyPem.empty()) {
    const support::TlsServerOptions tlsOptions;
    auto ctx = support::MakeTlsServerContext(state->config.tlsCertPem, state->config.tlsKeyPem, tlsOptions);
    if (!ctx.Ok()) return ctx.error();
    state->tls = std::move(ctx).value();
  }
  state->tunnelMessageLimit = Base64Size(std::max(state->config.maxBody, kClientBodyCap)) + kHeaderRoom;

  if (support::Error err = Bind(state->acceptor, *endpoint, listen)) return err;
  beast::error_code ec;
  const tcp::endpoint bound = state->acceptor.local_endpoint(ec);
  if (ec) return support::Error::Wrap("listen: ", support::Error::FromCode(ec));
  state->port = bound.port();
  state->address = Describe(bound);

  if (!state->config.redisUrl.empty()) {
    ClusterSettings settings{state->config.redisUrl, state->config.nodeAddress, state->config.clusterSecret,
                             state->config.leaseTime};
    std::weak_ptr<RelayState> weak = state;
    auto cluster = Cluster::Make(state->loops.front(), std::move(settings), [weak](const std::string& text) {
      if (const auto st = weak.lock()) Notice(*st, text);
    });
    if (!cluster.Ok()) return cluster.error();
    // The node listener: the node address's own IP, or every interface for a host name.
    auto nodeEndpoint = ParseListen(state->config.nodeAddress);
    if (!nodeEndpoint.Ok()) {
      const std::string port = state->config.nodeAddress.substr(state->config.nodeAddress.rfind(':') + 1);
      nodeEndpoint = ParseListen(":" + port);
      if (!nodeEndpoint.Ok()) return support::Error::Wrap("-node-address: ", nodeEndpoint.error());
    }
    if (support::Error err = Bind(state->nodeAcceptor, *nodeEndpoint, state->config.nodeAddress))
      return support::Error::Wrap("-node-address: ", err);
    state->cluster = std::move(cluster).value();
    state->cluster->Start([weak](const std::string& name) {
      const auto st = weak.lock();
      if (!st) return;
      // Another relay holds the name now: the tunnel here must not answer for it any more.
      if (const std::shared_ptr<Tunnel> tunnel = st->registry.Find(name))
        asio::dispatch(tunnel->Executor(), [tunnel] { tunnel->Close(); });
    }, [weak](const std::string& name) {
      const auto st = weak.lock();
      return st && st->registry.Find(name) != nullptr;
    });
    asio::co_spawn(io, AcceptLoop(state, true), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
  }

  // An exception out of the accept loop is a fault: it is thrown on out of io_context::run, where
  // the program reports it, instead of being dropped while the process lives on without a listener.
  asio::co_spawn(io, AcceptLoop(state, false), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  if (support::AllocatorReleasesOnRequest()) asio::co_spawn(io, ReleaseFreedMemory(state), asio::detached);
  return std::make_shared<RelayServer>(std::move(state), std::move(loops));
}

std::uint16_t RelayServer::Port() const noexcept { return state_->port; }

std::string RelayServer::Address() const { return state_->address; }

std::uint64_t RelayServer::MemoryHeld() const noexcept { return state_->memory->Used(); }

bool RelayServer::Tls() const noexcept { return state_->tls != nullptr; }

support::Error RelayServer::Failure() const { return state_->failure; }

std::string RelayServer::NodeAddress() const { return state_->cluster ? state_->cluster->NodeAddress() : ""; }

void RelayServer::Stop() {
  state_->stopped = true;
  beast::error_code ec;
  state_->acceptor.close(ec);
  state_->nodeAcceptor.close(ec);
  state_->memoryRelease.cancel();
  if (state_->cluster) state_->cluster->Stop();
  // Each tunnel closes on its own loop.
  for (const std::shared_ptr<Tunnel>& tunnel : state_->registry.All())
    asio::dispatch(tunnel->Executor(), [tunnel] { tunnel->Close(); });
}

}  // namespace relay
