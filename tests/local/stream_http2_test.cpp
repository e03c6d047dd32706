// HTTP/2 streaming end to end: real TLS, real HTTP/2 clients (curl, and python3-h2 for
// WebSocket over extended CONNECT), the real forwarder and a real HTTP/1.1 upstream; one fake
// forwarder where the test must see what the server holds in memory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "client/forwarder/proxy.h"
#include "client/local/https_server.h"
#include "common/base64.h"
#include "h2_ws_upstream.h"
#include "routing/route.h"
#include "support/byte_pipe.h"
#include "testing/test_cert.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kLarge = 200ull << 20;
// The stream window the server advertises: the most a request body may run ahead of the upstream.
constexpr std::size_t kStreamWindow = 1 << 20;

// Block k of a test body: the same pseudo-random block with k stamped at its start, so a lost,
// repeated or reordered block changes the digest.
std::string Block(std::uint64_t k) {
  static const std::string kBase = [] {
    std::string b(kBlock, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  std::string out = kBase;
  std::memcpy(out.data(), &k, sizeof k);
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string Hex() {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of the first n bytes of the block sequence.
std::string ExpectedDigest(std::uint64_t n) {
  Sha256 sha;
  for (std::uint64_t k = 0; k * kBlock < n; ++k) sha.Update(std::string_view(Block(k)).substr(0, n - k * kBlock));
  return sha.Hex();
}

std::string FileDigest(const std::string& path, std::uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  Sha256 sha;
  std::vector<char> buffer(kBlock);
  *size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    sha.Update(std::string_view(buffer.data(), n));
    *size += n;
  }
  return sha.Hex();
}

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A one-shot flag a handler thread raises and the test waits on, with a deadline.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The local HTTPS server on its own loop thread, with a certificate for app.test whose PEM is
// kept in a temporary folder for the command-line clients.
class StreamingH2 : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pontivex-h2-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto tls = testutil::MakeTestTls("app.test");
    ASSERT_TRUE(tls.Ok()) << tls.error().message();
    caPath_ = dir_ + "/ca.pem";
    std::ofstream(caPath_) << tls->cert.certPem;
    tls_ = tls->config;
  }

  // Starts serving through `proxy`, or through the real forwarder to `upstreamPort`.
  void Start(std::shared_ptr<client::forwarder::Proxy> proxy) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, client::local::ServeHttps(std::move(acceptor), tls_, std::move(proxy)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void StartForwarding(std::uint16_t upstreamPort) {
    const routing::Table table = routing::NewTable({routing::Rule{"/", upstreamPort, "http"}});
    Start(client::forwarder::NewProxy(io_, table, false));
  }

  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Url(const std::string& path) const {
    return "https://app.test:" + std::to_string(port_) + path;
  }
  // curl over HTTP/2 only, trusting the test certificate, app.test resolved without a hosts file.
  std::string Curl() const {
    return "curl -sS --http2 --cacert " + caPath_ + " --resolve app.test:" + std::to_string(port_) + ":127.0.0.1 ";
  }
  std::string Python(const std::string& arguments) const {
    return "/usr/bin/python3 " PONTIVEX_H2_WS_CLIENT " --port " + std::to_string(port_) + " --ca " + caPath_ + " " +
           arguments;
  }

  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string dir_;
  std::string caPath_;
  localnet::TLSServerConfig tls_;
};

// Big bodies both ways, with and without a known length: every byte arrives, in order, and the
// announced length is passed on only when there is one.
TEST_F(StreamingH2, LargeBodiesStreamBothWays) {
  h2test::StreamingUpstream upstream([](h2test::Exchange& ex) {
    const std::string target = ex.Target();
    if (target.starts_with("/download/")) {
      const bool chunked = target.find("chunked") != std::string::npos;
      const std::uint64_t n = std::stoull(target.substr(target.rfind('/') + 1));
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(n) + "\r\n\r\n";
      if (!ex.Write(head)) return;
      for (std::uint64_t k = 0; k * kBlock < n; ++k) {
        const std::string piece = Block(k).substr(0, n - k * kBlock);
        if (!(chunked ? ex.WriteChunk(piece) : ex.Write(piece))) return;
      }
      if (chunked) ex.WriteChunk("");
      return;
    }
    // Upload: the digest, the count and how the body was framed towards the upstream.
    Sha256 sha;
    std::uint64_t total = 0;
    const bool whole = ex.ReadBody([&](std::string_view piece) {
      sha.Update(piece);
      total += piece.size();
    });
    const std::string framing = ex.Header("Content-Length").empty() ? "chunked" : "length";
    const std::string body = sha.Hex() + " " + std::to_string(total) + " " + framing + (whole ? "" : " cut");
    ex.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
  });
  StartForwarding(upstream.Port());

  struct Download {
    const char* path;
    std::uint64_t size;
    bool lengthKnown;
  };
  for (const Download& d : {Download{"/download/", kLarge, true}, Download{"/download/chunked/", 16ull << 20, false}}) {
    SCOPED_TRACE(d.path);
    const std::string out = dir_ + "/download";
    const auto result = RunCommand(Curl() + "-o " + out + " -D " + dir_ + "/head -w '%{http_version} %{http_code}' " +
                            Url(d.path + std::to_string(d.size)));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "2 200");
    std::uint64_t size = 0;
    EXPECT_EQ(FileDigest(out, &size), ExpectedDigest(d.size));
    EXPECT_EQ(size, d.size);
    std::ifstream headFile(dir_ + "/head");
    const std::string head((std::istreambuf_iterator<char>(headFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(head.find("content-length: " + std::to_string(d.size)) != std::string::npos, d.lengthKnown) << head;
  }

  const std::string file = dir_ + "/upload";
  {
    std::ofstream outFile(file, std::ios::binary);
    for (std::uint64_t k = 0; k * kBlock < kLarge; ++k) outFile << Block(k);
  }
  struct Upload {
    const char* name;
    std::string command;
    std::uint64_t size;
    const char* framing;
  };
  const std::uint64_t piped = 16ull << 20;
  for (const Upload& u : {Upload{"file, length known", Curl() + "-T " + file + " " + Url("/upload"), kLarge, "length"},
                          Upload{"pipe, length unknown",
                                 "head -c " + std::to_string(piped) + " " + file + " | " + Curl() + "-T - " + Url("/upload"),
                                 piped, "chunked"}}) {
    SCOPED_TRACE(u.name);
    const auto result = RunCommand(u.command);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, ExpectedDigest(u.size) + " " + std::to_string(u.size) + " " + u.framing);
  }
}

// A forwarder that reads nothing of the body until the client has filled the stream window, and
// records the most the server ever held for it meanwhile.
class SlowReader final : public client::forwarder::Proxy {
 public:
  asio::awaitable<client::forwarder::ForwardResult> Forward(client::forwarder::ForwardRequest) override {
    co_return client::forwarder::ForwardResult{};
  }
  asio::awaitable<client::forwarder::StreamResponse> Open(client::forwarder::StreamRequest request) override {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const std::shared_ptr<support::BytePipe> body = request.body;
    if (!body) co_return client::forwarder::StreamResponse{};
    openedBeforeTheEnd = body->CurrentState() == support::BytePipe::State::kOpen;
    auto sample = [&] { maxHeld = std::max<std::size_t>(maxHeld, body->Buffered()); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (body->Buffered() < kStreamWindow && body->CurrentState() == support::BytePipe::State::kOpen &&
           std::chrono::steady_clock::now() < deadline) {
      sample();
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The window is full: a client that ignored flow control would run past it now.
    for (int i = 0; i < 100; ++i) {
      sample();
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    sample();
    std::uint64_t total = 0;
    for (;;) {
      const std::string piece = co_await body->Read();
      if (piece.empty()) break;
      total += piece.size();
    }
    client::forwarder::StreamResponse response;
    response.status = 200;
    response.headers = common::MakeHeaders({});
    response.body = common::MakeBody(std::to_string(total) + (body->CurrentState() == support::BytePipe::State::kFinished
                                                                   ? " finished"
                                                                   : " not finished"));
    response.target = "http://localhost:3000";
    co_return response;
  }

  std::atomic<std::size_t> maxHeld{0};
  std::atomic<bool> openedBeforeTheEnd{false};
};

TEST_F(StreamingH2, UploadWaitsForTheUpstreamThroughFlowControl) {
  auto proxy = std::make_shared<SlowReader>();
  Start(proxy);
  const std::uint64_t size = 8ull << 20;
  const std::string file = dir_ + "/upload";
  {
    std::ofstream outFile(file, std::ios::binary);
    for (std::uint64_t k = 0; k * kBlock < size; ++k) outFile << Block(k);
  }
  const auto result = RunCommand(Curl() + "-T " + file + " " + Url("/slow"));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, std::to_string(size) + " finished");
  EXPECT_TRUE(proxy->openedBeforeTheEnd) << "the forwarder starts with the head, not after the whole body";
  EXPECT_GT(proxy->maxHeld.load(), 0u);
  EXPECT_LE(proxy->maxHeld.load(), kStreamWindow) << "the server held more than the window it advertised";
}

// Reads one line from a child's output, failing after the deadline instead of hanging.
bool ReadLine(FILE* in, std::string& line, std::chrono::milliseconds timeout) {
  line.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int c = fgetc(in);  // the stream is unbuffered, so poll below sees every byte
    if (c == EOF) {
      if (feof(in)) return false;
      clearerr(in);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd pfd{fileno(in), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
      continue;
    }
    if (c == '\n') return true;
    line += static_cast<char>(c);
  }
}

TEST_F(StreamingH2, ServerSentEventsArriveAsTheyAreSent) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> toSend;  // guarded by mu; "" ends the stream
  Signal requested;
  h2test::StreamingUpstream upstream([&](h2test::Exchange& ex) {
    if (!ex.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    requested.Raise();
    for (;;) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 30s, [&] { return !toSend.empty(); })) return;
      const std::string event = toSend.front();
      toSend.pop_front();
      lock.unlock();
      if (!ex.WriteChunk(event) || event.empty()) return;
    }
  });
  StartForwarding(upstream.Port());

  FILE* events = popen((Curl() + "-N " + Url("/events") + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(events, nullptr);
  setvbuf(events, nullptr, _IONBF, 0);
  ASSERT_TRUE(requested.Wait()) << "the upstream never saw the request";
  for (int i = 0; i < 5; ++i) {
    const std::string data = "data: event " + std::to_string(i);
    const auto sent = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      toSend.push_back(data + "\n\n");
    }
    cv.notify_all();
    std::string line;
    ASSERT_TRUE(ReadLine(events, line, 10s)) << "event " << i << " never arrived";
    const auto latency = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(line, data);
    // Nothing may sit in a buffer waiting for more: each event goes out on its own.
    EXPECT_LT(latency, 250ms) << "event " << i;
    ASSERT_TRUE(ReadLine(events, line, 10s));
    EXPECT_EQ(line, "");
  }
  {
    std::lock_guard lock(mu);
    toSend.push_back("");
  }
  cv.notify_all();
  std::string rest;
  EXPECT_FALSE(ReadLine(events, rest, 10s)) << "the stream ends when the upstream ends it";
  EXPECT_EQ(pclose(events), 0);
}

// A body the upstream cuts short must reach the client as a reset stream, never as a complete
// (shorter) answer; the connection itself stays usable.
TEST_F(StreamingH2, BodyCutShortByTheUpstreamResetsTheStream) {
  h2test::StreamingUpstream upstream([](h2test::Exchange& ex) {
    if (ex.Target() == "/length") {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
    } else if (ex.Target() == "/chunked") {
      ex.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\na\r\n0123456789\r\n");
    } else {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
  });
  StartForwarding(upstream.Port());
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    const std::string out = dir_ + "/cut";
    const auto result = RunCommand(Curl() + "-o " + out + " " + Url(path));
    // 92: CURLE_HTTP2_STREAM, the stream was reset.
    EXPECT_EQ(result.exitCode, 92) << result.output;
    std::uint64_t size = 0;
    (void)FileDigest(out, &size);
    EXPECT_LE(size, 10u);
  }
  // The reset stream leaves the connection in step: a later stream on it still works.
  const auto result = RunCommand(Curl() + "-w ' %{num_connects}' " + Url("/length") + " " + Url("/whole"));
  EXPECT_NE(result.output.find("ok 0"), std::string::npos) << result.output;
}

// WebSocket over HTTP/2 extended CONNECT, relayed as an HTTP/1.1 upgrade to an echo upstream.
class WebSocketUpstream {
 public:
  WebSocketUpstream()
      : server_([this](h2test::Exchange& ex) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back({{"method", ex.Method()},
                             {"target", ex.Target()},
                             {"upgrade", ex.Header("Upgrade")},
                             {"connection", ex.Header("Connection")},
                             {"key", ex.Header("Sec-WebSocket-Key")},
                             {"version", ex.Header("Sec-WebSocket-Version")},
                             {"protocol", ex.Header("Sec-WebSocket-Protocol")},
                             {"extensions", ex.Header("Sec-WebSocket-Extensions")},
                             {"origin", ex.Header("Origin")}});
          }
          if (ex.Target() == "/missing") {
            ex.Write("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 9\r\n\r\nno socket");
          } else if (ex.Target() == "/plain") {
            ex.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nplain");
          } else {
            h2test::WebSocketOptions options;
            options.deflate = true;
            ex.ServeWebSocketEcho(options);
          }
        }) {}
  std::uint16_t Port() const { return server_.Port(); }
  std::vector<std::map<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> seen_;
  h2test::StreamingUpstream server_;
};

TEST_F(StreamingH2, WebSocketEchoOverExtendedConnect) {
  WebSocketUpstream upstream;
  StartForwarding(upstream.Port());
  struct Case {
    const char* name;
    const char* arguments;
    const char* extensionsBack;  // the upstream's answer, seen by the client ("" none)
  };
  const Case cases[] = {
      {"client closes", "--close client", ""},
      {"upstream closes", "--close server", ""},
      {"permessage-deflate negotiated end to end", "--close client --deflate", "permessage-deflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RunCommand(Python(c.arguments));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto seen = KeyValues(result.output);
    EXPECT_EQ(seen.at("connect_protocol"), "1") << result.output;
    EXPECT_EQ(seen.at("status"), "200") << result.output;
    EXPECT_EQ(seen.count("header.sec-websocket-accept"), 0u);
    EXPECT_EQ(seen.count("header.upgrade"), 0u);
    EXPECT_EQ(seen.count("header.connection"), 0u);
    EXPECT_EQ(seen.count("header.content-length"), 0u);
    EXPECT_EQ(seen.at("header.sec-websocket-protocol"), "chat");
    const auto extensions = seen.find("header.sec-websocket-extensions");
    EXPECT_EQ(extensions == seen.end() ? "" : extensions->second.substr(0, 18), c.extensionsBack);
    EXPECT_EQ(seen.at("echo_binary"), "1") << "the 1 MiB message must come back whole";
    EXPECT_EQ(seen.at("echo_text"), "1");
    EXPECT_EQ(seen.at("close_code"), "1000");
    EXPECT_EQ(seen.at("ended"), "1") << "the upstream's close ends the stream cleanly";
    // Once its answer has ended, the server may stop the client's half with NO_ERROR; any
    // other code would mean the tunnel broke.
    EXPECT_TRUE(seen.at("reset") == "none" || seen.at("reset") == "0") << seen.at("reset");
  }

  const auto requests = upstream.Seen();
  ASSERT_EQ(requests.size(), std::size(cases));
  std::set<std::string> keys;
  for (const auto& r : requests) {
    EXPECT_EQ(r.at("method"), "GET");
    EXPECT_EQ(r.at("target"), "/ws");
    EXPECT_EQ(r.at("upgrade"), "websocket");
    EXPECT_NE(r.at("connection").find("pgrade"), std::string::npos) << r.at("connection");
    EXPECT_EQ(r.at("version"), "13");
    EXPECT_EQ(r.at("protocol"), "chat, superchat");
    EXPECT_EQ(r.at("origin"), "https://app.test");
    std::string nonce;
    std::size_t bad = 0;
    EXPECT_TRUE(common::detail::DecodeBase64(r.at("key"), nonce, bad)) << r.at("key");
    EXPECT_EQ(nonce.size(), 16u);
    keys.insert(r.at("key"));
  }
  EXPECT_EQ(keys.size(), requests.size()) << "every upgrade needs a fresh key";
  EXPECT_EQ(requests[2].at("extensions").substr(0, 18), "permessage-deflate");
}

TEST_F(StreamingH2, WebSocketRefusedByTheUpstreamIsAnOrdinaryAnswer) {
  WebSocketUpstream upstream;
  StartForwarding(upstream.Port());
  struct Case {
    const char* path;
    const char* status;
    const char* body;
  };
  // A 2xx other than the switch must not reach the client as 200: that would open the tunnel.
  for (const Case& c : {Case{"/missing", "404", "no socket"}, Case{"/plain", "502", ""}}) {
    SCOPED_TRACE(c.path);
    const auto result = RunCommand(Python(std::string("--path ") + c.path));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto seen = KeyValues(result.output);
    EXPECT_EQ(seen.at("status"), c.status) << result.output;
    if (*c.body) {
      EXPECT_EQ(seen.at("body"), c.body);
    }
    EXPECT_EQ(seen.at("ended"), "1");
  }
}

}  // namespace
