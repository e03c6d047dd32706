// HTTP/1.1 streaming through local mode end to end: real TLS clients (libcurl, Beast
// WebSocket), the real local HTTPS server and forwarder, and real upstreams on 127.0.0.1 that
// read and write as the bytes come.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/forwarder/proxy.h"
#include "client/local/https_server.h"
#include "routing/route.h"
#include "testing/stream_upstream.h"
#include "testing/test_cert.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// Set in AddressSanitizer builds, where the latency limit is wider and the memory check is
// skipped.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The local HTTPS server on 127.0.0.1 with the real forwarder, every path routed to one upstream.
class StreamingLocal : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because the upstream must exist first for its port
  // to go into the routing table.
  void Start(std::uint16_t upstreamPort) {
    auto tls = testutil::MakeTestTls("app.test");
    ASSERT_TRUE(tls.Ok()) << tls.error().message();
    certPem_ = tls->cert.certPem;
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    // The single rule "/" matches every path. The forwarder gets the same io_context as the
    // server, so both run on thread_.
    auto proxy = client::forwarder::NewProxy(io_, routing::NewTable({routing::Rule{"/", upstreamPort, "http"}}), false);
    asio::co_spawn(io_, client::local::ServeHttps(std::move(acceptor), tls->config, std::move(proxy)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Runs after the test body has returned, so the upstream, a local of the test, is already gone
    // while the server was still running. Stopping the loop is what lets the join finish.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string certPem_;
};

// ---- data that is the same on both ends without being stored --------------------------------

std::uint64_t Splitmix(std::uint64_t x) {
  // The SplitMix64 mixing step: a pure function of its input, so both ends can work out the same
  // word from a position alone. Each operation can be undone, so different inputs give different
  // words.
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A deterministic pseudo-random byte stream of a given length, produced piece by piece.
class Pattern {
 public:
  explicit Pattern(std::uint64_t size) : size_(size) {}
  // Fills at most max bytes and returns how many; 0 means the stream is over. That suits both the
  // loops that read until 0 and curl's read callback, where 0 ends the upload.
  std::size_t Read(char* out, std::size_t max) {
    // The minimum is taken in 64 bits before narrowing. position_ never passes size_, so the
    // subtraction cannot wrap.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - position_));
    for (std::size_t i = 0; i < n; ++i, ++position_) {
      // A byte depends only on its position, never on how the reads are cut. Position 13, for
      // example, lies in word 1 and is its byte 5, so the word is shifted right by 40 bits.
      if (position_ % 8 == 0 || i == 0) word_ = Splitmix(position_ / 8);
      out[i] = static_cast<char>(word_ >> (8 * (position_ % 8)));
    }
    return n;
  }

 private:
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::uint64_t word_ = 0;
};

// Hashes a stream piece by piece and counts its bytes, so that hundreds of megabytes can be
// compared without being kept.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  std::uint64_t size() const { return size_; }
  // Finishes the digest, so it may be called once, after the last Add. size() stays valid
  // afterwards.
  std::string Hex() {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
      // The high half of the byte goes first: 0xa3 becomes "a3".
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 15]);
    }
    return out;
  }

 private:
  // Owned by this object and freed in its destructor, so the tests use each Sha256 in place and do
  // not copy it.
  EVP_MD_CTX* ctx_;
  std::uint64_t size_ = 0;
};

// The digest a receiver must arrive at for a Pattern of this size. The block size has no influence
// on it, since Pattern gives the same bytes however it is read.
std::string PatternDigest(std::uint64_t size) {
  Pattern pattern(size);
  Sha256 sha;
  std::string block(256 * 1024, '\0');
  while (std::size_t n = pattern.Read(block.data(), block.size())) sha.Add(std::string_view(block.data(), n));
  return sha.Hex();
}

// Peak resident memory since the last reset, in bytes.
std::uint64_t PeakResident() {
  // Linux reports the peak on the "VmHWM:" line in kB. stoull skips the blanks after the label and
  // stops before the unit, so "VmHWM: 1234 kB" gives 1234 * 1024 = 1263616. Without such a line
  // the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
// Writing 5 to this Linux file sets the peak back to the current resident size, so that a later
// reading covers only what came after.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- a streaming libcurl client --------------------------------------------------------------

struct Transfer {
  std::string method = "GET";
  std::string path = "/";
  bool http10 = false;
  // An upload: its length when announced (else it goes chunked) and its source.
  std::function<std::size_t(char*, std::size_t)> upload;
  // Leaving it empty makes curl send an HTTP/1.1 upload chunked, as it cannot announce a length.
  std::optional<std::uint64_t> uploadSize;
  std::function<void(std::string_view)> download;  // every piece of the response body
  // Limits the whole transfer, not a pause within it.
  long timeoutMs = 120000;
};

// What is left to check once the transfer is over. The status stays 0 when no response came, and
// can be 200 although code reports a failure, as when a body is cut short.
struct TransferResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  long connects = 0;
  std::string error;
};

// Holds one easy handle for its lifetime. Several Run calls on one object can therefore share a
// connection, while a fresh object starts without any.
class Curl {
 public:
  Curl(std::uint16_t port, std::string caPem) : port_(port), caPem_(std::move(caPem)), easy_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(easy_); }

  // Runs one transfer to its end on the calling thread. The callbacks get the address of t, so it
  // is taken by reference and must live until the transfer is done.
  TransferResult Run(Transfer& t) {
    const std::string url = "https://app.test:" + std::to_string(port_) + t.path;
    const std::string resolve = "app.test:" + std::to_string(port_) + ":127.0.0.1";
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    // A name with nothing after the colon makes curl leave out the Accept field it would add by
    // itself.
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    curl_blob ca{caPem_.data(), caPem_.size(), CURL_BLOB_COPY};
    char error[CURL_ERROR_SIZE] = {};
    // Clears the options of the previous run, such as the upload callbacks, but keeps open
    // connections for reuse.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolves);
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, t.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, t.timeoutMs);
    if (t.upload) {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      // The plus turns the lambda into a plain function pointer. It is needed because
      // curl_easy_setopt takes variadic arguments and would otherwise be passed the lambda object
      // itself.
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t count, void* user) {
        return static_cast<Transfer*>(user)->upload(out, size * count);
      });
      curl_easy_setopt(easy_, CURLOPT_READDATA, &t);
      if (t.uploadSize) curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*t.uploadSize));
    }
    // Changes only the method word on the request line; whether a body is sent was settled by the
    // upload options above.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
      auto& transfer = *static_cast<Transfer*>(user);
      if (transfer.download) transfer.download(std::string_view(data, size * count));
      // Reporting the full size tells curl that everything was taken, even without a download
      // callback. Any smaller number would abort the transfer.
      return size * count;
    });
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &t);
    TransferResult result;
    result.code = curl_easy_perform(easy_);
    result.error = error;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &result.connects);
    // curl does not copy these lists, so they may be freed only after the transfer.
    curl_slist_free_all(resolves);
    curl_slist_free_all(headers);
    return result;
  }

 private:
  std::uint16_t port_;
  std::string caPem_;
  CURL* easy_;
};

// ---- a WebSocket client over TLS, HTTP/1.1 only ----------------------------------------------

using TlsSocket = websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

// Shuts the socket down if the test is still blocked on it after the deadline, so a fault
// shows up as a failed assertion instead of a hung test.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::seconds limit)
      : thread_([this, fd, limit] {
          std::unique_lock lock(mu_);
          // wait_for gives false only when the deadline passes with done_ still unset. shutdown
          // makes a blocked read or write return but leaves the descriptor open, so the socket
          // object still owns it and closes it.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      // The flag is set under the lock so that the thread cannot miss the wake-up between testing
      // done_ and going to sleep. After the join nothing touches the descriptor any more.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last on purpose: the thread starts in the constructor and uses the mutex, the
  // condition variable and the flag at once, so they must be built before it.
  std::thread thread_;
};

// A connected WebSocket client whose constructor goes as far as the TLS handshake. The WebSocket
// handshake is left to the test, which picks the path and so the behaviour of the upstream.
struct SocketClient {
  SocketClient(std::uint16_t port, const std::string& caPem) : ctx(asio::ssl::context::tls_client), ws(io, ctx) {
    ctx.add_certificate_authority(asio::buffer(caPem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    auto& tls = ws.next_layer();
    tls.set_verify_callback(asio::ssl::host_name_verification("app.test"));
    // The connection goes to an IP address, so the server name has to be given to TLS separately.
    SSL_set_tlsext_host_name(tls.native_handle(), "app.test");
    // ALPN wants each name preceded by its length, here 8. The array also holds the closing NUL,
    // so sizeof is 10 and 9 bytes are passed. Offering nothing else keeps the server from choosing
    // HTTP/2.
    static const unsigned char kHttp11[] = "\x08http/1.1";
    SSL_set_alpn_protos(tls.native_handle(), kHttp11, sizeof kHttp11 - 1);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    // Armed only after the connect, when the descriptor is there, and before the first step that
    // could block on the server. The 60 seconds cover the whole life of the client, not a single
    // call.
    watchdog.emplace(beast::get_lowest_layer(ws).native_handle(), 60s);
    tls.handshake(asio::ssl::stream_base::client);
    // Leaves ample room for the 1 MiB message the test echoes.
    ws.read_message_max(64u << 20);
    host = "app.test:" + std::to_string(port);
  }

  asio::io_context io;
  asio::ssl::context ctx;
  TlsSocket ws;
  // Declared after ws and so destroyed before it: the watchdog thread has ended by the time the
  // socket closes its descriptor.
  std::optional<Watchdog> watchdog;
  std::string host;
};

// A bare HTTP/1.x client over TLS: what curl cannot tell apart, such as a close-delimited body
// ended with or without a TLS close_notify, Beast's reader reports.
struct RawClient {
  RawClient(std::uint16_t port, const std::string& caPem) : ctx(asio::ssl::context::tls_client), tls(io, ctx) {
    ctx.add_certificate_authority(asio::buffer(caPem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(tls.native_handle(), "app.test");
    static const unsigned char kHttp11[] = "\x08http/1.1";
    SSL_set_alpn_protos(tls.native_handle(), kHttp11, sizeof kHttp11 - 1);
    tls.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    watchdog.emplace(tls.lowest_layer().native_handle(), 60s);
    tls.handshake(asio::ssl::stream_base::client);
  }
  // Sends the request bytes and reads one response; the error says how the response ended.
  boost::system::error_code Exchange(std::string_view request, http::response<http::string_body>& response) {
    // Can be called repeatedly on one connection, which is how tests find out whether it is still
    // usable. If the write fails, response is left as it was.
    boost::system::error_code ec;
    asio::write(tls, asio::buffer(request.data(), request.size()), ec);
    if (ec) return ec;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A body without a length ends with the connection. After a close_notify the reader takes that
    // as the regular end and reports no error; after a bare TCP close the TLS layer reports a
    // truncated stream, which is passed on in ec.
    http::read(tls, buffer, parser, ec);
    // Handed over even after an error, so that callers can check the status and the part of the
    // body that did arrive.
    response = parser.release();
    return ec;
  }

  asio::io_context io;
  asio::ssl::context ctx;
  asio::ssl::stream<asio::ip::tcp::socket> tls;
  // Kept between calls, because a read may take in bytes beyond the current response and the next
  // Exchange needs them.
  beast::flat_buffer buffer;
  std::optional<Watchdog> watchdog;
};

// Pattern's scheme as one string, with the seed shifting the word index: for seed 7, byte 9 is
// byte 1 of Splitmix(8).
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(Splitmix(seed + i / 8) >> (8 * (i % 8)));
  return out;
}

TEST_F(StreamingLocal, WebSocketMessagesPassBothWaysAndEitherSideCanClose) {
  testutil::EchoSocketUpstream upstream;
  Start(upstream.Port());

  {
    SCOPED_TRACE("client closes");
    SocketClient client(port_, certPem_);
    client.ws.handshake(client.host, "/echo");
    const std::string big = RandomBytes(1 << 20, 7);
    for (const std::string& message : {std::string("hello"), big}) {
      // "hello" has five characters and goes as text. The random megabyte goes as binary, because
      // a text message must be valid UTF-8. The echo has to keep the kind as well as the bytes.
      client.ws.binary(message.size() > 5);
      client.ws.write(asio::buffer(message));
      beast::flat_buffer echoed;
      client.ws.read(echoed);
      EXPECT_EQ(client.ws.got_binary(), message.size() > 5);
      ASSERT_EQ(echoed.size(), message.size());
      EXPECT_TRUE(beast::buffers_to_string(echoed.data()) == message) << "the echo must come back intact";
    }
    boost::system::error_code ec;
    // Sends the close frame and waits for the other side's, so success needs the frames to pass
    // both ways.
    client.ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << "the closing handshake must complete through the server: " << ec.message();
    // One upstream serves both blocks and its endings add up: this block waits for the first and
    // reads index 0, the next waits for two and reads index 1.
    auto endings = upstream.WaitEndings(1, 10s);
    ASSERT_TRUE(endings) << "the upstream never saw the close";
    EXPECT_TRUE((*endings)[0].clientStartedClose);
    EXPECT_EQ((*endings)[0].clientCode, 1000);
    EXPECT_EQ((*endings)[0].messages, 2u);
  }
  {
    SCOPED_TRACE("upstream closes");
    SocketClient client(port_, certPem_);
    client.ws.handshake(client.host, "/upstream-closes");
    client.ws.write(asio::buffer(std::string("last")));
    beast::flat_buffer echoed;
    client.ws.read(echoed);
    EXPECT_EQ(beast::buffers_to_string(echoed.data()), "last");
    boost::system::error_code ec;
    beast::flat_buffer more;
    client.ws.read(more, ec);  // answers the close frame and tears the connection down
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    // 1001 is the WebSocket code for an endpoint going away. Code and reason must arrive as the
    // upstream sent them.
    EXPECT_EQ(client.ws.reason().code, 1001);
    EXPECT_EQ(std::string(client.ws.reason().reason.c_str()), "done");
    auto endings = upstream.WaitEndings(2, 10s);
    ASSERT_TRUE(endings) << "the upstream's close was never answered";
    EXPECT_FALSE((*endings)[1].clientStartedClose);
    EXPECT_TRUE((*endings)[1].upstreamCloseAnswered) << "the client's close frame must reach the upstream";
  }
}

TEST_F(StreamingLocal, RefusedUpgradeIsAnOrdinaryAnswer) {
  testutil::EchoSocketUpstream upstream;
  Start(upstream.Port());
  SocketClient client(port_, certPem_);
  websocket::response_type response;
  boost::system::error_code ec;
  // This overload also hands back the HTTP response, so the refusal can be checked like any other
  // answer.
  client.ws.handshake(response, client.host, "/refuse", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined) << ec.message();
  EXPECT_EQ(response.result_int(), 403);
  EXPECT_EQ(response.body(), "refused");
  EXPECT_EQ(response[http::field::content_length], "7");
}

// An event stream: the upstream sends one event, waits until the client has it, then sends the
// next and waits again. Buffering anywhere on the way would hold the second event until the
// upstream gives up and ends the response. Upstreams frame event streams either way.
TEST_F(StreamingLocal, EventsReachTheClientAsTheUpstreamSendsThem) {
  // Shared between the upstream's handler and curl's callback on the test thread, with mu guarding
  // all of it. Declared before the upstream, so these outlive it and the handler that refers to
  // them.
  std::mutex mu;
  std::condition_variable cv;
  int eventsSeen = 0;
  bool upstreamFinished = false;
  bool finishedWhenSecondArrived = true;
  Clock::time_point secondSent;
  Clock::time_point secondArrived;
  std::string forwardedHost;

  // Gives up after 10 seconds. The handler ignores the result and goes on to end the response, so
  // buffering on the way shows up as a failed check and not as a hang.
  const auto waitEvents = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return eventsSeen >= n; });
  };
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& exchange) {
    const bool chunked = exchange.Target() == "/chunked";
    const auto event = [&](std::string_view text) {
      // Each event is 11 bytes long, nine characters and two newlines, hence the chunk size "b" in
      // hexadecimal.
      return chunked ? "b\r\n" + std::string(text) + "\r\n" : std::string(text);
    };
    {
      std::lock_guard lock(mu);
      forwardedHost = exchange.Header("X-Forwarded-Host");
    }
    exchange.Write(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n") +
                   (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n");
    exchange.Write(event("data: one\n\n"));
    waitEvents(1);
    {
      std::lock_guard lock(mu);
      // Taken before the write, so that the measured latency includes the sending.
      secondSent = Clock::now();
    }
    exchange.Write(event("data: two\n\n"));
    waitEvents(2);
    std::lock_guard lock(mu);
    // Set before the response is ended, by the last chunk or by the connection closing when the
    // handler returns. A client that gets the second event only because the stream ended therefore
    // finds this true.
    upstreamFinished = true;
    if (chunked) exchange.Write("0\r\n\r\n");
  });
  Start(upstream.Port());

  for (const char* path : {"/chunked", "/close-delimited"}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard lock(mu);
      eventsSeen = 0;
      upstreamFinished = false;
      // Starts as true so that the check below fails if the second event never arrives.
      finishedWhenSecondArrived = true;
    }
    std::string body;
    Transfer t;
    t.path = path;
    t.timeoutMs = 30000;
    t.download = [&](std::string_view piece) {
      std::lock_guard lock(mu);
      body.append(piece);
      int events = 0;
      // Counts over the whole body each time, because a piece may end in the middle of an event:
      // "data: one\n\nda" counts as one. Stepping on by 2 passes the separator just found.
      for (std::size_t at = 0; (at = body.find("\n\n", at)) != std::string::npos; at += 2) ++events;
      // True only the first time two events are complete, so later pieces cannot move the recorded
      // arrival.
      if (events >= 2 && eventsSeen < 2) {
        secondArrived = Clock::now();
        finishedWhenSecondArrived = upstreamFinished;
      }
      eventsSeen = events;
      cv.notify_all();
    };
    const TransferResult result = Curl(port_, certPem_).Run(t);
    ASSERT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.status, 200);
    std::lock_guard lock(mu);
    EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
    EXPECT_FALSE(finishedWhenSecondArrived) << "the second event must arrive while the upstream still holds the stream";
    // Client and upstream live in one process and read the same steady clock, so the two times can
    // be subtracted.
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(secondArrived - secondSent);
    EXPECT_LT(latency, kSanitized ? 500ms : 200ms) << "the event took " << latency.count() << " ms";
    EXPECT_EQ(forwardedHost, "app.test:" + std::to_string(port_));
  }
}

// A client that leaves a quiet stream ends the upstream exchange too, although no write towards
// it fails: the upstream's connection closes soon after.
TEST_F(StreamingLocal, AClientThatLeavesEndsTheUpstreamExchange) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> upstreamStopped;
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& exchange) {
    exchange.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                   "data: only\n\n");
    // Holds the exchange open without writing, so that only the closing of the connection can end
    // it.
    exchange.AwaitClose();
    std::lock_guard lock(mu);
    upstreamStopped = Clock::now();
    cv.notify_all();
  });
  Start(upstream.Port());

  // Taking no bytes in the write callback makes curl abandon the transfer; cleaning the handle
  // up closes its connection.
  Clock::time_point left;
  TransferResult result;
  {
    // A callback of its own, because the Curl class always reports every byte as taken and so
    // never breaks off.
    struct Leave {
      static size_t Write(char*, size_t, size_t, void* user) {
        *static_cast<Clock::time_point*>(user) = Clock::now();
        return 0;
      }
    };
    CURL* easy = curl_easy_init();
    const std::string url = "https://app.test:" + std::to_string(port_) + "/ticks";
    const std::string resolve = "app.test:" + std::to_string(port_) + ":127.0.0.1";
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    curl_blob ca{certPem_.data(), certPem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolves);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Leave::Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &left);
    result.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(resolves);
  }
  EXPECT_EQ(result.code, CURLE_WRITE_ERROR);
  EXPECT_EQ(result.status, 200);
  std::unique_lock lock(mu);
  // The wait is longer than the 5 seconds allowed below, which tells an exchange that ends late
  // from one that does not end at all. The lock is still held for the comparison after it.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return upstreamStopped.has_value(); }))
      << "the upstream exchange outlived the client";
  EXPECT_LT(*upstreamStopped - left, 5s);
}

// Every byte passes, in both directions, with memory bounded by the pipes rather than by the
// body: nothing on the way holds a whole body.
TEST_F(StreamingLocal, LargeBodiesPassWholeWithBoundedMemory) {
  // Well above the memory limit checked below, so a single copy of such a body anywhere in the
  // process would exceed it.
  constexpr std::uint64_t kLarge = 200ull << 20;
  constexpr std::uint64_t kChunked = 32ull << 20;
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& exchange) {
    if (exchange.Method() == "PUT") {
      Sha256 sha;
      const bool whole = exchange.ReadBody([&](std::string_view piece) { sha.Add(piece); });
      // The upstream reports what it received: byte count, digest and framing, as in "209715200
      // <digest> length" for 200 MiB. A body that breaks off adds " broken", so it cannot match
      // the expected text.
      const std::string answer = std::to_string(sha.size()) + " " + sha.Hex() + (whole ? "" : " broken") +
                                 " " + (exchange.Header("Transfer-Encoding").empty() ? "length" : "chunked");
      exchange.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                     "\r\nConnection: close\r\n\r\n" + answer);
      return;
    }
    // GET /<size>/length or /<size>/close: the pattern, with or without Content-Length.
    const std::string& target = exchange.Target();
    // stoull stops at the first character that is no digit, so "/33554432/close" gives 33554432.
    const std::uint64_t size = std::stoull(target.substr(1));
    const bool announced = target.ends_with("/length");
    exchange.Write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
                   (announced ? "Content-Length: " + std::to_string(size) + "\r\n" : std::string()) +
                   "Connection: close\r\n\r\n");
    Pattern pattern(size);
    std::string block(256 * 1024, '\0');
    while (std::size_t n = pattern.Read(block.data(), block.size()))
      if (!exchange.Write(std::string_view(block.data(), n))) return;
  });
  Start(upstream.Port());
  // Worked out before the cases run, so this hashing lies outside the memory measurements.
  const std::string largeDigest = PatternDigest(kLarge);
  const std::string chunkedDigest = PatternDigest(kChunked);

  struct Case {
    const char* name;
    bool upload;
    std::uint64_t size;
    bool announced;
    const std::string& digest;
  };
  const Case cases[] = {
      {"upload with Content-Length", true, kLarge, true, largeDigest},
      {"chunked upload", true, kChunked, false, chunkedDigest},
      {"download with Content-Length", false, kLarge, true, largeDigest},
      {"close-delimited download", false, kChunked, false, chunkedDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPeakResident();
    // Read straight after the reset, so this is the current resident size, the base for the
    // growth.
    const std::uint64_t before = PeakResident();
    Pattern pattern(c.size);
    Sha256 received;
    std::string answer;
    Transfer t;
    if (c.upload) {
      t.method = "PUT";
      t.path = "/upload";
      // The body is produced as curl asks for it. Holding it here would count against the very
      // memory the test measures.
      t.upload = [&](char* out, std::size_t max) { return pattern.Read(out, max); };
      if (c.announced) t.uploadSize = c.size;
      t.download = [&](std::string_view piece) { answer.append(piece); };
    } else {
      t.path = "/" + std::to_string(c.size) + (c.announced ? "/length" : "/close");
      t.download = [&](std::string_view piece) { received.Add(piece); };
    }
    const TransferResult result = Curl(port_, certPem_).Run(t);
    ASSERT_EQ(result.code, CURLE_OK) << result.error;
    EXPECT_EQ(result.status, 200);
    if (c.upload) {
      EXPECT_EQ(answer, std::to_string(c.size) + " " + c.digest + (c.announced ? " length" : " chunked"));
    } else {
      EXPECT_EQ(received.size(), c.size);
      EXPECT_EQ(received.Hex(), c.digest);
    }
    // ASan keeps freed memory in quarantine, so the peak says nothing there.
    if (!kSanitized) {
      // Client, server, forwarder and upstream share this process, so the figure covers buffering
      // in all of them.
      const std::uint64_t growth = PeakResident() - before;
      EXPECT_LT(growth, 64ull << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
    }
  }
}

// An upstream that breaks off must never look like a complete answer to the client, whatever
// framing the client gets; a complete close-delimited answer still ends cleanly.
TEST_F(StreamingLocal, AnUpstreamThatBreaksOffIsNotPassedAsComplete) {
  testutil::StreamUpstream upstream([](testutil::StreamExchange& exchange) {
    if (exchange.Target() == "/short-length") {
      // Announces 1000 bytes and sends 10 before the handler returns.
      exchange.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    } else if (exchange.Target() == "/short-chunked") {
      // One chunk of 10 bytes ("a" in hexadecimal) without the zero-size chunk that would end the
      // body. The last branch sends the same chunk with that ending.
      exchange.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n");
    } else {
      exchange.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "a\r\n0123456789\r\n0\r\n\r\n");
    }
  });
  Start(upstream.Port());

  struct Case {
    const char* path;
    bool http10;
    bool complete;
  };
  // Each path runs over both versions, since an HTTP/1.0 client does not understand chunks and a
  // chunked upstream body has to reach it in another framing.
  const Case cases[] = {
      {"/short-length", false, false}, {"/short-length", true, false}, {"/short-chunked", false, false},
      {"/short-chunked", true, false}, {"/whole", false, true},        {"/whole", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.http10 ? " HTTP/1.0" : " HTTP/1.1"));
    if (c.http10) {
      // A close-delimited body is complete only when the TLS close_notify ends it; curl 7.88
      // takes a bare TCP close for the end too, so the bare client checks this.
      RawClient client(port_, certPem_);
      http::response<http::string_body> response;
      const std::string request = "GET " + std::string(c.path) + " HTTP/1.0\r\nHost: app.test\r\n\r\n";
      const boost::system::error_code ec = client.Exchange(request, response);
      EXPECT_EQ(response.result_int(), 200);
      EXPECT_EQ(response.body(), "0123456789");
      if (c.complete) {
        EXPECT_FALSE(ec) << ec.message();
      } else {
        EXPECT_TRUE(ec) << "a cut-short body reached the client as complete";
      }
      continue;
    }
    std::string body;
    Transfer t;
    t.path = c.path;
    t.timeoutMs = 10000;
    t.download = [&](std::string_view piece) { body.append(piece); };
    const TransferResult result = Curl(port_, certPem_).Run(t);
    // The status and the ten bytes are expected in the broken cases too: they were passed on
    // before the upstream broke off, and only the end of the transfer can tell the client.
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(body, "0123456789");
    if (c.complete) {
      EXPECT_EQ(result.code, CURLE_OK) << result.error;
    } else {
      EXPECT_NE(result.code, CURLE_OK) << "a cut-short body reached the client as complete";
      EXPECT_NE(result.code, CURLE_OPERATION_TIMEDOUT) << "the client must see the connection end, not wait";
    }
  }
}

// Requests that cannot be parsed get their answer and the connection ends; nothing is forwarded.
TEST_F(StreamingLocal, UnparsableRequestsAreRefused) {
  // Atomic because the handler runs apart from the test thread.
  std::atomic<int> forwarded{0};
  testutil::StreamUpstream upstream([&](testutil::StreamExchange& exchange) {
    ++forwarded;
    exchange.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Start(upstream.Port());
  // The value alone is 10 bytes longer than 1 MiB, so the header limit is passed whatever else the
  // request holds.
  const std::string hugeCookie = "Cookie: " + std::string((1 << 20) + 10, 'c') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    // 0 marks the case in which no particular status is expected and only the end of the
    // connection is checked.
    int status;
  } cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad chunk size", "POST /x HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
      {"headers over 1 MiB", "GET / HTTP/1.1\r\nHost: app.test\r\n" + hugeCookie + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, certPem_);
    http::response<http::string_body> response;
    const boost::system::error_code ec = client.Exchange(c.request, response);
    if (c.status == 0) {
      // The head was fine, so the request went out; its body broke, so no complete answer can
      // follow on this connection: it ends, with whatever the upstream exchange gave.
      http::response<http::string_body> next;
      EXPECT_TRUE(client.Exchange("GET /again HTTP/1.1\r\nHost: app.test\r\n\r\n", next)) << "the connection stayed open";
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), c.status);
    // The refusal has to announce that the connection ends: after bytes that cannot be parsed, the
    // start of a next request cannot be found.
    EXPECT_EQ(response[http::field::connection], "close");
  }
  // Only the request with the bad chunk has a valid head, so it alone can have reached the
  // upstream, and it need not have.
  EXPECT_LE(forwarded.load(), 1);
}

// The upstream answers without reading the upload. A short rest of the body is dropped so the
// connection carries the next request; a long one ends the connection after the answer.
TEST_F(StreamingLocal, AnAnswerBeforeTheBodyEndsReachesTheClient) {
  testutil::StreamUpstream upstream([](testutil::StreamExchange& exchange) {
    if (exchange.Method() == "GET") {
      exchange.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnext");
      return;
    }
    exchange.Write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo much");
    // Taking the rest only after answering keeps the kernel from resetting the connection
    // under the answer, which would turn it into a 502.
    exchange.ReadBody([](std::string_view) {});
  });
  Start(upstream.Port());

  {
    SCOPED_TRACE("short rest");
    RawClient client(port_, certPem_);
    // Head and body go out in one write, so the body is already on its way when the 413 comes.
    const std::string request = "PUT /upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: 16384\r\n\r\n" +
                                RandomBytes(16384, 3);
    http::response<http::string_body> response;
    boost::system::error_code ec = client.Exchange(request, response);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), 413);
    EXPECT_EQ(response.body(), "too much");
    // On the same connection: if the 16384 bytes were not dropped exactly, their rest would be
    // read as the start of this request.
    ec = client.Exchange("GET /next HTTP/1.1\r\nHost: app.test\r\n\r\n", response);
    ASSERT_FALSE(ec) << "a short unread rest must leave the connection usable: " << ec.message();
    EXPECT_EQ(response.body(), "next");
  }
  {
    SCOPED_TRACE("long rest");
    // Far too much to read just to save a connection, so here the server is expected to answer and
    // then close.
    constexpr std::uint64_t kSize = 64ull << 20;
    Curl curl(port_, certPem_);
    Pattern pattern(kSize);
    std::string answer;
    Transfer t;
    t.method = "PUT";
    t.path = "/upload";
    t.upload = [&](char* out, std::size_t max) { return pattern.Read(out, max); };
    t.uploadSize = kSize;
    t.timeoutMs = 20000;
    t.download = [&](std::string_view piece) { answer.append(piece); };
    const TransferResult result = curl.Run(t);
    // The curl code is not checked, because the connection may end while curl is still sending.
    // The status and the body must have come through all the same.
    EXPECT_EQ(result.status, 413) << result.error;
    EXPECT_EQ(answer, "too much");

    std::string next;
    Transfer again;
    again.path = "/next";
    again.download = [&](std::string_view piece) { next.append(piece); };
    // The same handle, which keeps its connections between runs, so curl has to get this request
    // through although the previous connection was ended.
    const TransferResult second = curl.Run(again);
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    EXPECT_EQ(next, "next");
  }
}

}  // namespace
