// The tunnel side of the relay: the WebSocket upgrade, the "register" exchange, and then the
// connection's one reader and one writer until it ends.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/subdomains.h"
#include "relay/state.h"
#include "support/completion_tokens.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using support::kAwait;
// "register" is a token and a name; nothing legitimate comes near this.
constexpr std::size_t kRegisterLimit = 64 * 1024;
constexpr std::size_t kWriteFrameBytes = 64 * 1024;
// Past this size a message from a tunnel must be a "response"; a "ping" or anything else is
// small. The same size is read at a time, and the read buffer kept between messages.
constexpr std::size_t kSmallMessage = 64 * 1024;
// After the offer, how long a request waits to learn whether the client switches.
constexpr std::chrono::seconds kSwitchGrace{1};
// The multiplexed connection's bytes are taken up to this much at a time.
constexpr std::size_t kBinaryRead = 256 * 1024;
// A visitor that takes nothing of its answer for this long while the answer's message is being
// read has its answer cut, so the tunnel's next messages are not held up for it.
constexpr std::chrono::seconds kVisitorStallLimit{10};
// How long the GOAWAY of a failed multiplexed connection may take to go out.
constexpr std::chrono::seconds kLastWordsLimit{1};

// Whether `text` begins as a "response" message does: {"type":"response", white space allowed.
bool DeclaresResponse(std::string_view text) {
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  const auto expect = [&](std::string_view word) {
    skipSpace();
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  return expect("{") && expect("\"type\"") && expect(":") && expect("\"response\"");
}

std::string_view MessageText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// No permessage-deflate: neither side offers it.
using WebSocket = websocket::stream<support::AnyStream, false>;

// The only writer of the connection: Beast allows one write at a time, and the messages of all
// relayed requests, the acknowledgement and the probes' pings pass through here.
asio::awaitable<void> WriteLoop(std::shared_ptr<WebSocket> ws, std::shared_ptr<Tunnel> tunnel) {
  while (tunnel->Open()) {
    std::optional<Outgoing> item = tunnel->PopOutgoing();
    beast::error_code ec;
    if (!item) {
      // The multiplexed connection's output goes out when no message waits; nghttp2 makes no
      // more of it than the connection takes.
      const std::string output = tunnel->TakeStreamOutput();
      if (output.empty()) {
        co_await tunnel->WaitOutgoing();
        // Whatever else is ready on the loop (other visitors' requests read in the same turn)
        // runs first and adds its frames: many streams then leave in one message.
        co_await asio::post(ws->get_executor(), kAwait);
        continue;
      }
      tunnel->WriteStarted();
      ws->binary(true);
      auto [bec, bn] = co_await ws->async_write(asio::buffer(output), kAwait);
      tunnel->WriteDone();
      if (bec) tunnel->Close();
      continue;
    }
    tunnel->WriteStarted();
    if (*item) {
      ws->text(true);
      auto [wec, n] = co_await ws->async_write(asio::buffer(**item), kAwait);
      ec = wec;
    } else {
      auto [pec] = co_await ws->async_ping({}, kAwait);
      ec = pec;
    }
    tunnel->WriteDone();
    if (ec) tunnel->Close();
  }
  // A multiplexed connection that failed ends with its GOAWAY, which a peer that no longer
  // reads may hold up only briefly.
  if (const std::string last = tunnel->TakeLastWords(); !last.empty()) {
    ws->next_layer().ExpiresAfter(kLastWordsLimit);
    ws->binary(true);
    co_await ws->async_write(asio::buffer(last), kAwait);
  }
  tunnel->Shut();
}

asio::awaitable<void> WatchSilence(std::shared_ptr<Tunnel> tunnel, std::chrono::milliseconds limit) {
  co_await tunnel->WatchSilence(limit);
}

struct Claim {
  std::string name;
  std::string refusal;  // empty when the name is ours
  std::string detail;   // more for the log than the peer is told
};

Claim Granted(std::string name) { return Claim{std::move(name), {}, {}}; }
Claim Refused(std::string reason, std::string detail = {}) { return Claim{{}, std::move(reason), std::move(detail)}; }

constexpr std::string_view kTooManyTunnels = "too many tunnels for this token";
constexpr std::string_view kRegistrationInProgress =
    "another registration from this address is being checked; try again shortly";

// Whether `holder` still answers, asked on its own loop.
asio::awaitable<bool> ProbeOnItsLoop(std::shared_ptr<Tunnel> holder, std::chrono::milliseconds timeout) {
  co_return co_await asio::co_spawn(holder->Executor(), holder->Probe(timeout), asio::use_awaitable);
}

// Decides the subdomain for a registration and enters it in the registry. The holder of a
// requested name keeps it while it is alive; a holder that no longer answers gives it up.
asio::awaitable<Claim> ClaimSubdomain(RelayState& st, const std::shared_ptr<Tunnel>& tunnel, std::string requested) {
  using Result = Registry::ClaimResult;
  const std::size_t limit = st.config.maxTunnelsPerToken;
  if (requested.empty()) {
    for (int i = 0; i < 16; ++i) {
      std::string name = RandomSubdomain();
      const Result result = st.registry.Claim(name, tunnel, nullptr, limit);
      if (result == Result::kGranted) co_return Granted(std::move(name));
      if (result == Result::kTooManyForToken) co_return Refused(std::string(kTooManyTunnels));
    }
    co_return Refused("no free subdomain");
  }
  if (!IsValidSubdomain(requested)) co_return Refused("invalid subdomain");
  for (int attempt = 0;; ++attempt) {
    // Checked again after every wait: other registrations of the token may have come meanwhile.
    const Result result = st.registry.Claim(requested, tunnel, nullptr, limit);
    if (result == Result::kGranted) co_return Granted(std::move(requested));
    if (result == Result::kTooManyForToken) co_return Refused(std::string(kTooManyTunnels));
    // A second contest in a row means another registration took the name while we probed.
    if (attempt > 0) break;
    const std::shared_ptr<Tunnel> holder = st.registry.Find(requested);
    if (!holder) continue;
    const bool alive = co_await ProbeOnItsLoop(holder, st.config.probeTimeout);
    if (!tunnel->Open()) co_return Refused("registration timed out");
    if (alive) break;
    const Result takeover = st.registry.Claim(requested, tunnel, holder.get(), limit);
    if (takeover == Result::kTooManyForToken) co_return Refused(std::string(kTooManyTunnels));
    if (takeover == Result::kGranted) {
      Notice(st, "subdomain " + requested + " taken over: holder " + holder->RemoteIp() + " (token " +
                     holder->TokenFingerprint() + ") did not answer; new holder " + tunnel->RemoteIp() +
                     " (token " + tunnel->TokenFingerprint() + ")");
      asio::dispatch(holder->Executor(), [holder] { holder->Close(); });
      co_return Granted(std::move(requested));
    }
  }
  co_return Refused("subdomain taken");
}

// In cluster mode a name granted here must also be free across the relays: the lease in Redis
// decides, and a name another relay holds is given back here and refused.
asio::awaitable<Claim> ClaimInCluster(RelayState& st, const std::shared_ptr<Tunnel>& tunnel, Claim local) {
  if (!st.cluster || !local.refusal.empty()) co_return local;
  const Cluster::Verdict verdict = co_await st.cluster->Claim(local.name);
  if (verdict.kind == Cluster::Verdict::Kind::kClaimed) co_return local;
  st.registry.Release(local.name, tunnel.get());
  if (verdict.kind == Cluster::Verdict::Kind::kTaken) co_return Refused("subdomain taken", "held by relay " + verdict.detail);
  co_return Refused("the relay cannot reach its name registry; try again later", verdict.detail);
}

// The reason to refuse the registration in `text`, or the claimed subdomain. One registration
// from an address has its token checked at a time; after several failures from an address, a
// wrong token's verdict waits, and every other registration from the address is refused
// meanwhile. So guesses go one at a time at the pace of the wait, however many connections
// make them, while a right token is served at once.
asio::awaitable<Claim> RegisterTunnel(RelayState& st, const std::shared_ptr<Tunnel>& tunnel, std::string_view text) {
  const common::Decoded decoded = common::Decode(text);
  if (decoded.message.type != common::kTypeRegister) co_return Refused("expected a register message");
  common::RegisterPayload reg;
  if (common::DecodePayload(decoded.message.payload, reg)) co_return Refused("malformed register message");
  const std::string& address = tunnel->RemoteIp();
  std::optional<RegistrationThrottle::Turn> turn = st.registrationFailures.TryTurn(address);
  if (!turn) co_return Refused(std::string(kRegistrationInProgress));
  if (!st.config.tokens.Accepts(reg.token)) {
    const auto delay = st.registrationFailures.DelayFor(address, RegistrationThrottle::Clock::now());
    const unsigned failures = st.registrationFailures.RecordFailure(address, RegistrationThrottle::Clock::now());
    if (delay > std::chrono::milliseconds::zero()) {
      // The turn is held for the whole wait, whether or not the peer stays to hear the verdict.
      asio::steady_timer wait(co_await asio::this_coro::executor, delay);
      co_await wait.async_wait(kAwait);
    }
    co_return Refused("invalid token", std::to_string(failures) + " failed registrations from this address");
  }
  st.registrationFailures.RecordSuccess(address);
  turn.reset();
  tunnel->SetPeer(address, TokenFingerprint(reg.token));
  tunnel->SetTokenKey(TokenKey(reg.token));
  // A name the relay picks may be one another relay holds: a few more are tried.
  const int tries = reg.subdomain.empty() && st.cluster ? 4 : 1;
  Claim claim;
  for (int i = 0; i < tries; ++i) {
    Claim local = co_await ClaimSubdomain(st, tunnel, reg.subdomain);
    claim = co_await ClaimInCluster(st, tunnel, std::move(local));
    if (claim.refusal != "subdomain taken") break;
  }
  co_return claim;
}

}  // namespace

asio::awaitable<void> ServeTunnel(std::shared_ptr<RelayState> state, support::AnyStream stream, PublicRequest upgrade) {
  RelayState& st = *state;
  const auto executor = co_await asio::this_coro::executor;
  beast::error_code ignored;
  const auto peer = stream.Socket().remote_endpoint(ignored);
  const std::string remoteIp = peer.address().to_string();

  auto ws = std::make_shared<WebSocket>(std::move(stream));
  auto tunnel = std::make_shared<Tunnel>(executor, RandomId());
  tunnel->SetQueueLimit(st.config.maxQueue);
  tunnel->SetMemory(st.memory);
  tunnel->SetPeer(remoteIp, {});
  tunnel->SetCloser([weak = std::weak_ptr<WebSocket>(ws)] {
    if (const auto w = weak.lock()) w->next_layer().Close();
  });
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws->read_message_max(kRegisterLimit);

  // The whole upgrade and "register" exchange must fit in the deadline.
  // `registered` guards against an expiry already queued when the registration completes.
  auto registered = std::make_shared<bool>(false);
  asio::steady_timer deadline(executor);
  deadline.expires_after(st.config.registerDeadline);
  deadline.async_wait([tunnel, registered](beast::error_code ec) {
    if (!ec && !*registered) tunnel->Close();
  });

  auto [aec] = co_await ws->async_accept(upgrade, kAwait);
  if (aec) {
    tunnel->Close();
    co_return;
  }
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws->async_read(buffer, kAwait);
  if (rec) {
    tunnel->Close();
    co_return;
  }
  const Claim claim = co_await RegisterTunnel(st, tunnel, MessageText(buffer));
  buffer.clear();
  if (!claim.refusal.empty()) {
    Notice(st, "registration from " + remoteIp + " refused: " + claim.refusal +
                   (claim.detail.empty() ? "" : " (" + claim.detail + ")"));
    if (tunnel->Open()) {
      auto text = common::Encode(common::kTypeError, common::ErrorPayload{claim.refusal});
      if (text.Ok()) co_await ws->async_write(asio::buffer(*text), kAwait);
      // Bounded by the registration deadline, still running.
      co_await ws->async_close(websocket::close_code::policy_error, kAwait);
    }
    tunnel->Close();
    co_return;
  }
  *registered = true;
  deadline.cancel();
  tunnel->SetSubdomain(claim.name);
  const std::string url = PublicUrl(st.tls != nullptr, claim.name, st.config.domain, st.port);
  // The multiplexed protocol is offered; a client that does not know it ignores the member.
  auto ack = common::Encode(common::kTypeRegistered,
                            common::RegisteredPayload{claim.name, url, tunnel->TunnelId(),
                                                      st.config.offerMultiplex ? std::string(common::kMultiplexH2)
                                                                               : std::string()});
  if (ack.Ok()) {
    ws->text(true);
    auto [wec, wn] = co_await ws->async_write(asio::buffer(*ack), kAwait);
    if (wec) tunnel->Close();
  } else {
    tunnel->Close();
  }
  if (tunnel->Open()) {
    // Our client switches at once; at a client of the JSON protocol, only requests it could not
    // carry anyway wait this long, and only right after it registered.
    if (st.config.offerMultiplex) tunnel->AwaitSwitchUntil(Tunnel::Clock::now() + kSwitchGrace);
    Notice(st, "tunnel " + claim.name + " connected from " + remoteIp + " (" + url + ")");
    ws->read_message_max(st.tunnelMessageLimit);
    // Bigger frames than Beast's 4 KiB default: fewer writes per relayed body.
    ws->write_buffer_bytes(kWriteFrameBytes);
    ws->control_callback([tunnel](websocket::frame_type, beast::string_view) { tunnel->OnControlFrame(); });
    asio::co_spawn(executor, WriteLoop(ws, tunnel), asio::detached);
    asio::co_spawn(executor, WatchSilence(tunnel, st.config.silenceLimit), asio::detached);
    // A large text message is a "response" read as it arrives (see Tunnel::OnMessagePiece).
    bool streaming = false;
    for (;;) {
      // A binary message is the multiplexed connection's: read in larger pieces.
      const std::size_t readSize = tunnel->Streams() ? kBinaryRead : kSmallMessage;
      auto [ec, n] = co_await ws->async_read_some(buffer, readSize, kAwait);
      if (ec) break;
      tunnel->OnActivity();
      if (ws->got_binary()) {
        // The multiplexed connection: its bytes are taken as they come, whatever the message
        // boundaries.
        tunnel->OnBinary(MessageText(buffer));
        buffer.clear();
        if (!tunnel->Open()) break;
        continue;
      }
      if (!streaming && buffer.size() > kSmallMessage) {
        if (!DeclaresResponse(MessageText(buffer))) {
          Notice(st, "tunnel " + claim.name + " sent a large message that is not a response; closing it");
          break;
        }
        streaming = true;
      }
      if (streaming) {
        // At most one read's worth decoded at a time, and the loop's other work runs in between.
        const std::string_view text = MessageText(buffer);
        for (std::size_t at = 0; at < text.size() && tunnel->Open(); at += kSmallMessage) {
          if (at > 0) co_await asio::post(executor, kAwait);
          tunnel->OnMessagePiece(text.substr(at, kSmallMessage));
          co_await tunnel->PaceAnswer(kVisitorStallLimit);
        }
        buffer.clear();
        if (!tunnel->Open()) break;
        if (ws->is_message_done()) {
          streaming = false;
          tunnel->EndMessage();
          // A large message leaves no large buffer behind.
          if (buffer.capacity() > readSize) buffer = beast::flat_buffer();
        }
        co_await asio::post(executor, kAwait);
        continue;
      }
      if (!ws->is_message_done()) continue;
      tunnel->OnMessage(MessageText(buffer));
      // A large message leaves no large buffer behind.
      if (buffer.capacity() > readSize) buffer = beast::flat_buffer();
      else buffer.clear();
    }
    Notice(st, "tunnel " + claim.name + " closed");
  }
  tunnel->Close();
  ws->control_callback();
  if (st.registry.Release(claim.name, tunnel.get()) && st.cluster) st.cluster->Release(claim.name);
}


}  // namespace relay
