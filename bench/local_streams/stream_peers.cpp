// The peers of bench/local_streams/run.sh: one upstream and two clients, picked by the first
// argument.
//
//   stream_peers upstream
//       Plain HTTP/1.1 on 127.0.0.1 (port printed as "port N" on standard output), one thread:
//         any other request (POST /sink in run.sh)
//                                     reads the request body piece by piece and drops it; answers
//                                     "received N" (Expect: 100-continue is honoured)
//         GET /events?interval_us=I&count=N
//                                     an event stream (chunked), one event every I µs, each carrying
//                                     the CLOCK_MONOTONIC time in ns at which it was written
//         GET /ws (WebSocket upgrade) echoes every message back
//   stream_peers ws HOST PORT tls|plain SNI COUNT WARMUP SIZE
//       One WebSocket connection to /ws (HTTP/1.1 upgrade, TLS without verification when "tls"), WARMUP
//       then COUNT sequential round trips of SIZE bytes; prints
//       "round_trips=N seconds=S rate=R p50_us=A p99_us=B".
//   stream_peers sse URL http1.1|http2 RESOLVE SKIP
//       Reads an event stream through libcurl (RESOLVE "host:port:127.0.0.1" or "-"), and for every
//       event after the first SKIP measures now minus its written time; prints
//       "events=N p50_us=A p99_us=B max_us=C".
//
// Client and upstream run on the same machine, so CLOCK_MONOTONIC readings are comparable.

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/completion_tokens.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using support::kAwait;

std::int64_t MonotonicNs() {
  // The seconds are widened to 64 bits before the multiplication, so the product does not depend
  // on the width of time_t. For example, 12 s and 5 ns give 12000000005.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The value of `name=` in a query string, or `fallback`.
long QueryNumber(std::string_view target, std::string_view name, long fallback) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The name must be followed directly by '=', so looking for "count" passes over "counter=5".
    // The size test comes first because it makes pair[name.size()] a valid index. In
    // "interval_us=200&count=50" the first pair fails, is cut off with its '&', and the second
    // gives 50.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      // from_chars leaves the value alone when it finds no number or one out of range, so "count="
      // also yields the fallback.
      long value = fallback;
      std::from_chars(pair.data() + name.size() + 1, pair.data() + pair.size(), value);
      return value;
    }
    // Without this exit npos + 1 would wrap to 0, nothing would be removed and the last pair would
    // be examined for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fallback;
}

// --- upstream ------------------------------------------------------------------------------

asio::awaitable<void> Echo(websocket::stream<beast::tcp_stream> ws, http::request<http::buffer_body> req) {
  ws.read_message_max(64 * 1024 * 1024);
  // Serve has already read the upgrade request from the socket, so it is handed over here; an
  // accept without it would wait for a second request.
  auto [ec] = co_await ws.async_accept(req, kAwait);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kAwait);
    if (rec) co_return;
    // The reply takes the type of the message just read, so text comes back as text and binary as
    // binary.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), kAwait);
    if (wec) co_return;
    // async_read appends to the buffer. Left in place, this message would be sent again in front
    // of the next one.
    buffer.consume(buffer.size());
  }
}

// Writes the event stream; false when the client went away.
asio::awaitable<bool> Events(beast::tcp_stream& stream, std::string_view target) {
  // An interval of zero or below is raised to 1 µs, so the deadlines always move forward.
  const long intervalUs = std::max(1L, QueryNumber(target, "interval_us", 5000));
  const long count = QueryNumber(target, "count", 1000);
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  auto [hec, hn] = co_await asio::async_write(stream.socket(), asio::buffer(kHead), kAwait);
  if (hec) co_return false;
  asio::steady_timer timer(stream.get_executor());
  auto next = std::chrono::steady_clock::now();
  std::string event;
  for (long i = 0; i < count; ++i) {
    // Each deadline is counted from the previous deadline, not from the end of the last write, so
    // delays do not add up. At 5000 µs events are due at 5, 10 and 15 ms; if the first write ends
    // at 12 ms, the second event leaves at once and the third still at 15 ms.
    next += std::chrono::microseconds(intervalUs);
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
    char payload[96];
    // The clock is read after the timer has fired and just before the write, so a late timer does
    // not count as delivery delay in the client.
    const int len = std::snprintf(payload, sizeof payload, "id: %ld\ndata: %lld\n\n", i,
                                  static_cast<long long>(MonotonicNs()));
    char size[16];
    // The chunk size is hexadecimal and covers the payload only, not the CRLF that follows it. A
    // payload of "id: 7", "data: 1234567890123" and the blank line is 27 bytes, so the chunk
    // starts with "1b".
    const int sizeLen = std::snprintf(size, sizeof size, "%x\r\n", len);
    event.assign(size, sizeLen).append(payload, len).append("\r\n");
    auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(event), kAwait);
    if (wec) co_return false;
  }
  // The zero-length chunk ends the body, which lets the client send another request on the same
  // connection.
  auto [tec, tn] = co_await asio::async_write(stream.socket(), asio::buffer(std::string_view("0\r\n\r\n")), kAwait);
  co_return !tec;
}

// Handles one connection, request after request, until an error, a WebSocket upgrade or a request
// without keep-alive ends it. The coroutine owns the socket, so returning closes it, except after
// an upgrade, when the stream has moved into Echo.
asio::awaitable<void> Serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, because a header read may also take in the start of the body or of the
  // next request.
  beast::flat_buffer buffer;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    // A Beast parser handles a single message, so every request gets a new one.
    http::request_parser<http::buffer_body> parser;
    // Beast's default limit on request bodies would otherwise end a large upload with an error.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (ec) co_return;
    http::request<http::buffer_body>& req = parser.get();
    if (websocket::is_upgrade(req)) {
      // The clients wait for the 101 before they send, so nothing is left in `buffer`.
      co_await Echo(websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(req));
      co_return;
    }
    // A copy in this coroutine's frame: Events holds only a view of it and is suspended many times
    // while using it.
    const std::string target(req.target());
    if (req.method() == http::verb::get && target.rfind("/events", 0) == 0) {
      if (!co_await Events(stream, target)) co_return;
      if (!req.keep_alive()) co_return;
      continue;
    }
    // Such a client holds its body back until this interim answer arrives, so it must be sent
    // before the read loop below.
    if (req[http::field::expect] == "100-continue") {
      http::response<http::empty_body> cont{http::status::continue_, req.version()};
      auto [cec, cn] = co_await http::async_write(stream, cont, kAwait);
      if (cec) co_return;
    }
    std::uint64_t received = 0;
    while (!parser.is_done()) {
      // The body type stores into a window supplied by the caller and shrinks `size` as it fills,
      // so the window is set anew on each pass. If 62144 of the 262144 bytes remain free, 200000
      // were received. A request without a body skips the loop and reports 0.
      req.body().data = chunk.data();
      req.body().size = chunk.size();
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kAwait);
      // need_buffer only says that the window is full while more body is to come; it is the normal
      // result for a large upload.
      if (rec && rec != http::error::need_buffer) co_return;
      received += chunk.size() - req.body().size;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = "received " + std::to_string(received) + "\n";
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

// Port 0 lets the system choose a free port. The port is printed only after listen, so a script
// that has read the line can connect, and std::endl flushes it even into a pipe. Accept loops for
// ever, so run() normally keeps going until the process is stopped.
int RunUpstream() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(1024);
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, Accept(acceptor), asio::detached);
  io.run();
  return 0;
}

// --- WebSocket client ----------------------------------------------------------------------

template <class Stream>
int RoundTrips(websocket::stream<Stream>& ws, const std::string& host, long count, long warmup, long size) {
  // The decorator is applied to the upgrade request, so it must be set before the handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "stream_peers"); }));
  ws.handshake(host, "/ws");
  ws.binary(true);
  const std::string message(static_cast<std::size_t>(size), 'm');
  beast::flat_buffer buffer;
  std::vector<double> rttUs;
  rttUs.reserve(static_cast<std::size_t>(count));
  // One message is out at a time, so each time measured is a full round trip. Only the size of the
  // echo is compared; a mismatch throws and ends the run in main with status 1.
  auto once = [&] {
    ws.write(asio::buffer(message));
    buffer.consume(buffer.size());
    ws.read(buffer);
    if (buffer.size() != message.size()) throw std::runtime_error("echo of a different size");
  };
  for (long i = 0; i < warmup; ++i) once();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    rttUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peer may drop TCP right after its close frame; how the teardown ends is not measured.
  error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  std::sort(rttUs.begin(), rttUs.end());
  // The index is p times the number of samples, rounded down and held to the last element: 1000
  // samples give index 500 for p50. The lambda copies the vector, so it must be created after the
  // sort.
  auto pct = [rttUs](double p) { return rttUs[std::min(rttUs.size() - 1, static_cast<std::size_t>(p * rttUs.size()))]; };
  std::printf("round_trips=%ld seconds=%.3f rate=%.0f p50_us=%.1f p99_us=%.1f\n", count, seconds, count / seconds,
              pct(0.50), pct(0.99));
  return 0;
}

int RunWs(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: stream_peers ws HOST PORT tls|plain SNI COUNT WARMUP SIZE\n");
    return 2;
  }
  const std::string host = argv[2], port = argv[3], mode = argv[4], sni = argv[5];
  const long count = std::atol(argv[6]), warmup = std::atol(argv[7]), size = std::atol(argv[8]);
  // atol gives 0 for text that is no number, so such a COUNT or SIZE is refused here, while such a
  // WARMUP means none. At least one round trip is needed for the percentiles to have a sample.
  if (count < 1 || warmup < 0 || size < 1) return 2;
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, port);
  if (mode == "tls") {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect(endpoints);
    // With Nagle's algorithm a small message could wait for the acknowledgement of earlier data,
    // and that wait would show up in the round-trip times.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    // The name goes into the TLS ClientHello, so it must be set before the handshake. It is
    // separate from HOST, which may be a plain address, and also serves as the Host header in both
    // modes.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), sni.c_str());
    // HTTP/1.1 only: the upgrade is an HTTP/1.1 request.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // The protocol list is length-prefixed: the byte 8, then the eight characters of "http/1.1", 9
    // bytes in all.
    SSL_set_alpn_protos(ws.next_layer().native_handle(), kAlpn, sizeof kAlpn);
    ws.next_layer().handshake(ssl::stream_base::client);
    return RoundTrips(ws, sni, count, warmup, size);
  }
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(endpoints);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  return RoundTrips(ws, sni, count, warmup, size);
}

// --- event-stream client -------------------------------------------------------------------

struct SseState {
  // Bytes received but not yet closed by a blank line; an event may be split over several
  // callbacks.
  std::string pending;
  std::vector<double> delayUs;
  long seen = 0;
  long skip = 0;
};

std::size_t OnSseData(char* data, std::size_t size, std::size_t nmemb, void* user) {
  // Read once, before any parsing, so that events arriving in the same piece share one arrival
  // time and the parsing of earlier ones does not count against later ones.
  const std::int64_t now = MonotonicNs();
  auto* state = static_cast<SseState*>(user);
  state->pending.append(data, size * nmemb);
  std::size_t end;
  while ((end = state->pending.find("\n\n")) != std::string::npos) {
    std::string_view block(state->pending.data(), end);
    const std::size_t at = block.find("data: ");
    if (at != std::string_view::npos) {
      long long written = 0;
      std::from_chars(block.data() + at + 6, block.data() + block.size(), written);
      // `seen` also counts the skipped events: with a skip of 2 the first two are dropped and the
      // third is recorded. The difference is in nanoseconds, so 250000 becomes 250.0 µs.
      if (state->seen++ >= state->skip) state->delayUs.push_back(static_cast<double>(now - written) / 1000.0);
    }
    // Comes last in the pass, since `block` points into this string. The 2 removes the blank-line
    // ending as well.
    state->pending.erase(0, end + 2);
  }
  // libcurl treats any other count as a write error and aborts the transfer.
  return size * nmemb;
}

int RunSse(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: stream_peers sse URL http1.1|http2 RESOLVE|- SKIP\n");
    return 2;
  }
  const std::string url = argv[2], version = argv[3], resolve = argv[4];
  SseState state;
  state.skip = std::atol(argv[5]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* resolves = nullptr;
  // The entry fixes the address for this host and port without a DNS lookup, while the URL's name
  // is still used for the Host header and SNI.
  if (resolve != "-") resolves = curl_slist_append(resolves, resolve.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   version == "http2" ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // Keeps proxy settings in the environment from putting another hop into the measured path.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnSseData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  // Blocks until the stream ends and calls OnSseData on this same thread, so `state` needs no
  // lock.
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0, gotVersion = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &gotVersion);
  curl_easy_cleanup(easy);
  // libcurl uses the list without copying it, so it is freed only after the handle.
  curl_slist_free_all(resolves);
  // No samples is a failure too, for instance when SKIP is not below the number of events; the
  // percentiles and d.back() below rely on at least one.
  if (rc != CURLE_OK || status != 200 || state.delayUs.empty()) {
    std::fprintf(stderr, "sse: %s, status %ld, %zu events\n", curl_easy_strerror(rc), status, state.delayUs.size());
    return 1;
  }
  // libcurl may fall back to HTTP/1.1 when the server does not agree to HTTP/2, so the version
  // really used is checked before the figures are printed under the wrong one.
  if ((version == "http2") != (gotVersion == CURL_HTTP_VERSION_2_0)) {
    std::fprintf(stderr, "sse: asked for %s, got HTTP version code %ld\n", version.c_str(), gotVersion);
    return 1;
  }
  auto& d = state.delayUs;
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) { return d[std::min(d.size() - 1, static_cast<std::size_t>(p * d.size()))]; };
  std::printf("events=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f\n", d.size(), pct(0.50), pct(0.99), d.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The blocking connect, handshake, read and write calls report failure by throwing, and so does
  // a wrong echo size; all of these become status 1, while wrong usage gives 2.
  try {
    if (mode == "upstream") return RunUpstream();
    if (mode == "ws") return RunWs(argc, argv);
    if (mode == "sse") return RunSse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream_peers %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: stream_peers upstream | ws ... | sse ...\n");
  return 2;
}
