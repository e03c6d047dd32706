/*
 * Runs a real relay on its own thread and gives tests the two sides that talk to it: visitors
 * sending HTTP and tunnels speaking the relay's WebSocket protocol. Both sides are coroutines on
 * the ClientLoop's thread, and the test thread starts them and collects their results. A call goes
 * through HttpCalls, Dial and Exchange; a tunnel is connected, registered and then served until
 * its connection ends. Network failures come back as default replies, nulls or false, not as
 * exceptions, so tests must check them. ClientLoop keeps each connected tunnel alive until its
 * thread has been joined.
 */
#include "relay_harness.h"

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/any_stream.h"
#include "support/completion_tokens.h"

namespace relaytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// HTTP and WebSocket over either transport, compiled once.
using support::AnyStream;
using WebSocket = websocket::stream<AnyStream, false>;

namespace {
using support::kAwait;

// One context serves all TLS connections. It is built on first use, and C++ makes that
// initialization of a local static safe across threads.
asio::ssl::context& ClientTls() {
  // Tests trust whatever the relay presents; the point is the relay's side of TLS.
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return ctx;
}

// The port matters only when the call names no host. Header lines are inserted, not set, so a test
// can send the same name twice and both lines go out.
http::request<http::string_body> MakeRequest(const HttpCall& call, std::uint16_t port) {
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(http::field::host, call.host.empty() ? "127.0.0.1:" + std::to_string(port) : call.host);
  for (const auto& [name, value] : call.headers) req.insert(name, value);
  req.body() = call.body;
  // prepare_payload writes the Content-Length. An empty POST or PUT goes through it as well and
  // announces a length of 0, while an empty GET carries no length at all.
  if (call.chunked) req.chunked(true);
  else if (!call.body.empty() || call.method == "POST" || call.method == "PUT") req.prepare_payload();
  return req;
}

// Takes the response by non-const reference because the body is moved out, which spares a copy of
// very large ones; the caller must not use that body afterwards. Repeated header lines stay
// separate entries in their order of arrival.
HttpReply ToReply(http::response<http::string_body>& res) {
  HttpReply r;
  r.status = res.result_int();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(res.body());
  r.keepAlive = res.keep_alive();
  return r;
}

// A connection to the relay on loopback, with TLS (trusting whatever certificate it shows) or
// without.
asio::awaitable<std::optional<AnyStream>> Dial(std::uint16_t port, bool tls) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwait);
  if (ec) co_return std::nullopt;
  if (!tls) co_return AnyStream::Plain(std::move(stream));
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), ClientTls());
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) co_return std::nullopt;
  co_return AnyStream::Tls(std::move(secure));
}

// The stream is held by reference across suspensions, so the caller must keep it alive until the
// result is there; HttpCalls does so by awaiting this with the stream in its own frame.
asio::awaitable<std::vector<HttpReply>> Exchange(AnyStream& stream, std::uint16_t port, std::vector<HttpCall> calls) {
  std::vector<HttpReply> replies;
  // One buffer for the whole connection: a read may take in bytes past the end of one response,
  // and they belong to the next. A new buffer per call would lose them.
  beast::flat_buffer buffer;
  for (const HttpCall& call : calls) {
    auto req = MakeRequest(call, port);
    co_await http::async_write(stream, req, kAwait);
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MiB, too small for the 50 MiB tests; this
    // raises it to 1 GiB.
    parser.body_limit(1ull << 30);
    // An answer to HEAD may announce a length without sending a body. Unless told to skip it, the
    // parser would wait for bytes that never come.
    if (call.method == "HEAD") parser.skip(true);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kAwait);
    // A refusal may arrive although the upload failed part way: the answer is what counts.
    if (rec) {
      // A default reply marks the call that failed, and the calls after it are not tried. The
      // result can therefore be shorter than the list of calls.
      replies.push_back(HttpReply{});
      break;
    }
    replies.push_back(ToReply(parser.get()));
  }
  co_return replies;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string HostFor(const std::string& sub, std::uint16_t port) { return sub + ".localhost:" + std::to_string(port); }

// The decoding result is dropped, so a message that carries no error payload raises no complaint
// here; callers use the text for failure messages or compare it themselves.
common::ErrorPayload ErrorOf(const common::Message& m) {
  common::ErrorPayload e;
  (void)common::DecodePayload(m.payload, e);
  return e;
}

// Timeouts are short so that a test waiting for one to expire ends soon. Tests that move large
// bodies raise them on their copy.
relay::RelayConfig TestConfig() {
  relay::RelayConfig c;
  c.tokens = relay::TokenSet::FromList("good-token,other-token");
  c.logRequests = false;
  c.requestTimeout = std::chrono::seconds(5);
  c.registerDeadline = std::chrono::seconds(5);
  c.silenceLimit = std::chrono::seconds(30);
  c.probeTimeout = std::chrono::milliseconds(300);
  // Three loops: connections, tunnels and visitors land on different ones, and every exchange
  // crosses from its visitor's loop to its tunnel's.
  c.loops = 3;
  return c;
}

// The loop is made as the program makes its own: for one thread, which changes how Asio orders
// completions it is handed from other threads.
RunningRelay::RunningRelay(relay::RelayConfig config) : io_(1) {
  // Port 0 lets the system pick a free port, so relays in parallel test runs do not collide; the
  // real one is read back below. The server starts before the thread does, so nothing else touches
  // it yet.
  auto server = relay::RelayServer::Start(io_, std::move(config), "127.0.0.1:0");
  // Throwing is possible here because the thread is not running yet: destroying a joinable
  // std::thread would end the program.
  if (!server.Ok()) throw std::runtime_error(server.error().message());
  server_ = std::move(server).value();
  port_ = server_->Port();
  thread_ = std::thread([this] { io_.run(); });
}

// The server is stopped on its own loop's thread, where its handlers run, and the loop right after
// it. It is released only after the join, when no handler can still be using it.
RunningRelay::~RunningRelay() {
  asio::post(io_, [this] {
    server_->Stop();
    io_.stop();
  });
  thread_.join();
  server_.reset();
}

// The guard keeps run() from returning while the loop has nothing to do, as is the case before the
// first call and between calls.
ClientLoop::ClientLoop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}

// stop() abandons coroutines that are still waiting, so a test may end with a request pending. The
// tunnels are dropped after the join because such coroutines may use them until then.
ClientLoop::~ClientLoop() {
  guard_.reset();
  io_.stop();
  thread_.join();
  tunnels_.clear();
}

// The list holds a second reference to the tunnel. Its coroutines and the close posted by HangUp
// use the object without owning it, so it has to live until the loop has stopped.
std::shared_ptr<WsTunnel> ClientLoop::Connect(std::uint16_t port, bool tls) {
  auto tunnel = Run(WsTunnel::Connect(port, tls));
  if (tunnel) tunnels_.push_back(tunnel);
  return tunnel;
}

// Reports a refused upgrade or registration as a test failure and returns null, so callers only
// need to check the pointer. The subdomain is copied into the call because the failure message
// still needs it.
std::shared_ptr<WsTunnel> ClientLoop::Register(std::uint16_t port, std::string subdomain, std::string token) {
  auto tunnel = Connect(port);
  if (!tunnel) {
    ADD_FAILURE() << "the relay refused the WebSocket upgrade";
    return nullptr;
  }
  const common::Message answer = Run(tunnel->Register(std::move(token), subdomain));
  if (answer.type != "registered") {
    ADD_FAILURE() << "registration of \"" << subdomain << "\" answered \"" << answer.type << "\": " << ErrorOf(answer).message;
    return nullptr;
  }
  return tunnel;
}

// Returns as soon as serving has started; the future delivers the requests seen once the tunnel
// ends. If registration failed, the tunnel is null and the future stays unset.
ServingTunnel ClientLoop::Serve(std::uint16_t port, std::string subdomain, RequestHandler handler) {
  ServingTunnel serving;
  serving.tunnel = Register(port, std::move(subdomain));
  if (serving.tunnel) serving.serving = Start(serving.tunnel->Serve(std::move(handler)));
  return serving;
}

// Closing the connection makes the pending read in WsTunnel::Serve fail, which ends its loop and
// fulfils the future. A future gives its value once, so this can be called once, and only on a
// tunnel that registered.
std::vector<common::RequestPayload> ServingTunnel::Seen() {
  tunnel->HangUp();
  return serving.get();
}

std::vector<std::string> HttpReply::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) out.push_back(v);
  return out;
}

// A missing header and one with an empty value both give an empty string; Values tells them apart.
std::string HttpReply::Header(std::string_view name) const {
  const auto v = Values(name);
  return v.empty() ? std::string() : v.front();
}

// The first call decides on TLS for the whole connection, and the tls field of later calls is
// ignored. A failed connection gives a single default reply however many calls were passed.
asio::awaitable<std::vector<HttpReply>> HttpCalls(std::uint16_t port, std::vector<HttpCall> calls) {
  const bool tls = !calls.empty() && calls.front().tls;
  std::optional<AnyStream> stream = co_await Dial(port, tls);
  if (!stream) co_return std::vector<HttpReply>{HttpReply{}};
  co_return co_await Exchange(*stream, port, std::move(calls));
}

asio::awaitable<HttpReply> SendHttp(std::uint16_t port, HttpCall call) {
  std::vector<HttpCall> calls;
  calls.push_back(std::move(call));
  auto replies = co_await HttpCalls(port, std::move(calls));
  co_return replies.empty() ? HttpReply{} : std::move(replies.front());
}

// ---------------------------------------------------------------------------------------------

struct WsTunnel::Impl {
  explicit Impl(AnyStream stream) : ws(std::move(stream)) {}
  WebSocket ws;
};

WsTunnel::WsTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because unique_ptr needs the complete Impl to destroy it.
WsTunnel::~WsTunnel() = default;

asio::awaitable<std::shared_ptr<WsTunnel>> WsTunnel::Connect(std::uint16_t port, bool tls) {
  std::optional<AnyStream> stream = co_await Dial(port, tls);
  if (!stream) co_return nullptr;
  auto impl = std::make_unique<Impl>(std::move(*stream));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto [ec] = co_await impl->ws.async_handshake(host, "/ws", kAwait);
  if (ec) co_return nullptr;
  // Beast refuses messages over 16 MiB by default, and a 50 MiB body is about 67 MB in Base64.
  impl->ws.read_message_max(1ull << 30);
  co_return std::make_shared<WsTunnel>(std::move(impl));
}

// The text is taken by value so that it lives in the coroutine's frame until the write is done;
// the buffer only points at it.
asio::awaitable<bool> WsTunnel::SendText(std::string text) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), kAwait);
  (void)n;
  co_return !ec;
}

// With last false the frame is left unfinished, and the next call continues the same message.
// Tests use this to send one message in pieces.
asio::awaitable<bool> WsTunnel::SendTextPart(std::string text, bool last) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write_some(last, asio::buffer(text), kAwait);
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> WsTunnel::SendBinary(std::string bytes) {
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes), kAwait);
  (void)n;
  co_return !ec;
}

// Reads one whole message, joining its frames. A closed connection and a failed read both give
// nullopt, so callers cannot tell them apart.
asio::awaitable<std::optional<std::string>> WsTunnel::ReadText() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, kAwait);
  (void)n;
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<common::Message> WsTunnel::Register(std::string token, std::string subdomain) {
  auto text = common::Encode(common::kTypeRegister, common::RegisterPayload{std::move(token), std::move(subdomain)});
  if (!co_await SendText(*text)) co_return common::Message{};
  auto answer = co_await ReadText();
  if (!answer) co_return common::Message{};
  co_return common::Decode(*answer).message;
}

// Handles one request at a time, in order of arrival. The handler runs on the loop's thread, so
// one that blocks holds up every other connection of that ClientLoop. The loop ends when a read or
// write fails or the handler asks to hang up.
asio::awaitable<std::vector<common::RequestPayload>> WsTunnel::Serve(RequestHandler handler) {
  std::vector<common::RequestPayload> seen;
  for (;;) {
    auto text = co_await ReadText();
    if (!text) break;
    const common::Decoded decoded = common::Decode(*text);
    if (decoded.message.type != common::kTypeRequest) continue;
    common::RequestPayload request;
    if (common::DecodePayload(decoded.message.payload, request)) continue;
    // Recorded before the handler runs, so requests that are left unanswered or answered by
    // hanging up are counted too.
    seen.push_back(request);
    Action action = handler(request);
    if (action.hangUp) {
      HangUp();
      break;
    }
    if (!action.response) continue;
    // The id is filled in here, so handlers need not set it, and one they did set is overwritten.
    // It ties the answer to its request.
    action.response->requestId = request.requestId;
    auto out = common::Encode(common::kTypeResponse, *action.response);
    if (!co_await SendText(*out)) break;
  }
  co_return seen;
}

// Waits before each ping, the first included, so the run takes about every times the count. Beast
// allows one write at a time on a stream, so this must not overlap with Serve sending a response.
asio::awaitable<bool> WsTunnel::Ping(std::chrono::milliseconds every, int times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < times; ++i) {
    timer.expires_after(every);
    co_await timer.async_wait(kAwait);
    if (!co_await SendText(*common::Encode(common::kTypePing, common::PingPayload{}))) co_return false;
  }
  co_return true;
}

void WsTunnel::HangUp() {
  // Tests call this from their own thread while the loop reads: the close runs on the loop.
  WebSocket& ws = impl_->ws;
  // Closes the transport below the WebSocket, without a closing handshake. On the loop's own
  // thread, as when Serve calls it, dispatch may run this at once; from a test's thread it is
  // queued. The lambda holds only a reference, so the tunnel must still exist when it runs.
  asio::dispatch(ws.get_executor(), [&ws] { ws.next_layer().Close(); });
}

RequestHandler EchoHandler() {
  return [](const common::RequestPayload& request) { return Action{EchoResponse(request)}; };
}

common::ResponsePayload EchoResponse(const common::RequestPayload& request) {
  common::ResponsePayload r;
  r.statusCode = 200;
  r.headers = common::MakeHeaders({{"X-Path", std::vector<std::string>{request.path}},
                                   {"X-Method", std::vector<std::string>{request.method}}});
  // A request without a body is answered with an empty one, so the response's body pointer is set
  // in either case.
  r.body = request.body ? request.body : common::MakeBody("");
  return r;
}

}  // namespace relaytest
