// The HTTPS server end to end: real TLS, real HTTP/2 and HTTP/1.1 clients (libcurl), a fake
// forwarder that records what it was handed.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <thread>

#include "client/forwarder/proxy.h"
#include "client/local/alpn_sessions.h"
#include "client/local/https_server.h"
#include "client/local/request_handling.h"
#include "https_client.h"
#include "testing/test_cert.h"

namespace {

namespace asio = boost::asio;
using client::forwarder::ForwardRequest;
using client::forwarder::ForwardResult;

// Records every request (the server runs on its own thread), its body read whole from the
// pipe, and answers with a fixed result.
class RecordingProxy final : public client::forwarder::Proxy {
 public:
  // Records the request first and then returns the canned answer. Record and Current each take the
  // lock for themselves, so neither may be called with mu_ already held.
  asio::awaitable<ForwardResult> Forward(ForwardRequest request) override {
    Record(std::move(request));
    co_return Current();
  }
  // Drains the body before it answers: Read returning an empty piece is the end of the stream, and
  // a request without a body is recorded as an empty one. No response can therefore leave the
  // server before the upload has arrived whole, which the 100-continue test relies on.
  asio::awaitable<client::forwarder::StreamResponse> Open(client::forwarder::StreamRequest request) override {
    std::string body;
    if (request.body) {
      for (std::string piece; !(piece = co_await request.body->Read()).empty();) body += piece;
    }
    ForwardRequest seen{request.method, request.path, request.headers, common::MakeBody(std::move(body)),
                        request.remote, request.host};
    seen.scheme = request.scheme;
    Record(std::move(seen));
    ForwardResult answer = Current();
    client::forwarder::StreamResponse response;
    response.status = answer.status;
    response.headers = answer.headers;
    response.body = answer.body;
    response.target = answer.target;
    response.durationMs = answer.durationMs;
    co_return response;
  }
  // Replaces the canned result for the requests that follow. A test calls it before its first
  // fetch; the lock is needed because the server thread reads answer_.
  void Answer(ForwardResult result) {
    std::lock_guard lock(mu_);
    answer_ = std::move(result);
  }
  // Returns a copy, so a test can walk the list without the lock while the server thread may still
  // append.
  std::vector<ForwardRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(ForwardRequest request) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(request));
  }
  ForwardResult Current() {
    std::lock_guard lock(mu_);
    return answer_;
  }

  // Guards seen_ and answer_, which the test thread and the server thread share. It is held only
  // inside the small helpers, never across a co_await.
  std::mutex mu_;
  std::vector<ForwardRequest> seen_;
  // The answer for tests that never call Answer. They depend on its values: the raw-socket test
  // waits for a blank line followed by "ok".
  ForwardResult answer_{200, common::MakeHeaders({}), common::MakeBody("ok"), "http://localhost:3000", 1};
};

// Runs the real server on its own thread for each test, with the recording proxy in place of a
// forwarder. Tests talk to it through port_ and inspect proxy_ afterwards.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = testutil::MakeTestTls("app.test");
    ASSERT_TRUE(tls.Ok()) << tls.error().message();
    certPem_ = tls->cert.certPem;
    // Port 0 lets the system pick a free port. It has to be read before the acceptor is moved into
    // the server. The acceptor already listens here, so a client may connect even before the
    // thread runs the loop.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, client::local::ServeHttps(std::move(acceptor), tls->config, proxy_), asio::detached);
    // Started after the server is spawned, because run() returns at once when the context has no
    // work.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The server goes on waiting for connections, so run() returns only once it is stopped;
    // joining first would hang. The joinable check covers a SetUp that gave up before starting the
    // thread.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  localtest::HttpsClient Client() { return localtest::HttpsClient("app.test", port_, certPem_); }

  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string certPem_;
  std::shared_ptr<RecordingProxy> proxy_ = std::make_shared<RecordingProxy>();
};

// HTTP/2 comes first. Tests that send two requests per version rely on this order: records 0 and 1
// are HTTP/2, records 2 and 3 are HTTP/1.1.
const bool kVersions[] = {true, false};
const char* VersionName(bool http2) { return http2 ? "HTTP/2" : "HTTP/1.1"; }

TEST_F(LocalServer, ForwardsAndAnswersOverBothVersions) {
  // Connection and Transfer-Encoding describe one connection only. They are planted here to check
  // that the transfer-encoding does not reach the client, where it would contradict the
  // content-length of 19, the size of this body.
  proxy_->Answer({207,
                  common::MakeHeaders({{"x-multi", std::vector<std::string>{"one", "two", "three"}},
                                       {"content-type", std::vector<std::string>{"text/plain"}},
                                       {"Connection", std::vector<std::string>{"close"}},
                                       {"Transfer-Encoding", std::vector<std::string>{"chunked"}}}),
                  common::MakeBody("hello from upstream"), "http://localhost:3000", 7});
  for (bool http2 : kVersions) {
    SCOPED_TRACE(VersionName(http2));
    auto c = Client();
    // A visitor's claim to have come over plain HTTP changes nothing: local mode is HTTPS.
    auto response = c.Fetch({"GET", "/api/users?id=3", "", http2,
                             {"X-Custom: a", "Cookie: a=1", "Cookie: b=2", "X-Forwarded-Proto: http"}});
    ASSERT_EQ(response.curlCode, 0);
    EXPECT_EQ(response.httpVersion, http2 ? 2 : 11) << "ALPN must pick h2 when offered";
    EXPECT_EQ(response.status, 207);
    EXPECT_EQ(response.body, "hello from upstream");
    EXPECT_EQ(response.Values("x-multi"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(response.Values("content-type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(response.Values("content-length"), std::vector<std::string>{"19"});
    EXPECT_TRUE(response.Values("transfer-encoding").empty());
    // The canned answer has no date, so the single value must come from the server.
    EXPECT_EQ(response.Values("date").size(), 1u);
    if (!http2) {
      for (const auto& [name, value] : response.headers)
        if (name.rfind("X-", 0) == 0 || name.rfind("x-", 0) == 0) {
          EXPECT_EQ(name, "X-Multi") << "names go out in canonical form";
        }
    }

    // A second request on the same client reuses the connection.
    auto again = c.Fetch({"GET", "/again", "", http2, {}});
    EXPECT_EQ(again.status, 207);
    EXPECT_EQ(again.newConnections, 0);
  }

  const auto seen = proxy_->Seen();
  ASSERT_EQ(seen.size(), 4u);
  // Records 0 and 2 are the first request of each version; 1 and 3 are the "/again" fetches.
  for (int i : {0, 2}) {
    const ForwardRequest& r = seen[i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/users?id=3");
    EXPECT_EQ(r.remote, "127.0.0.1");
    EXPECT_EQ(r.scheme, client::forwarder::VisitorScheme::kHttps);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "");
    ASSERT_TRUE(r.headers);
    EXPECT_EQ(r.headers->count("Host"), 0u);
    // HTTP/2 carries method, path and the like as pseudo-fields whose names start with a colon;
    // none of them may end up among the ordinary headers.
    for (const auto& [name, values] : *r.headers) EXPECT_NE(name.front(), ':') << name;
    EXPECT_EQ(*r.headers->at("X-Custom"), std::vector<std::string>{"a"});
    // HTTP/2 may carry cookies as several fields; the forwarded map holds them joined.
    // HTTP/1.1 fields arrive as sent; HTTP/2 cookie fields are joined, as an HTTP/1.1 upstream
    // needs them in one line.
    const std::vector<std::string> cookies = i == 0 ? std::vector<std::string>{"a=1; b=2"}
                                                    : std::vector<std::string>{"a=1", "b=2"};
    EXPECT_EQ(*r.headers->at("Cookie"), cookies);
  }
}

TEST_F(LocalServer, UncleanPathsAreRedirectedAndNotForwarded) {
  for (bool http2 : kVersions) {
    SCOPED_TRACE(VersionName(http2));
    auto c = Client();
    // In the first path the doubled slash collapses and "b/.." cancels out, giving /a/c with the
    // query untouched. The second keeps its trailing slash, and the third cannot climb above the
    // root.
    for (const auto& [path, location] : std::vector<std::pair<std::string, std::string>>{
             {"/a//b/../c?x=1&y", "/a/c?x=1&y"}, {"/./static/", "/static/"}, {"/../..", "/"}}) {
      auto response = c.Fetch({"GET", path, "", http2, {}});
      ASSERT_EQ(response.curlCode, 0);
      EXPECT_EQ(response.status, 301) << path;
      EXPECT_EQ(response.Values("location"), std::vector<std::string>{location}) << path;
    }
  }
  EXPECT_TRUE(proxy_->Seen().empty());
  // A path that is already clean must pass unchanged, trailing slash included, so this is the only
  // request the proxy sees.
  auto deep = Client().Fetch({"GET", "/a/b/c/d/e/", "", true, {}});
  EXPECT_EQ(deep.status, 200);
  ASSERT_EQ(proxy_->Seen().size(), 1u);
  EXPECT_EQ(proxy_->Seen()[0].path, "/a/b/c/d/e/");
}

// Bodies pass whole, however large: the pipes bound the memory, not a cut.
TEST_F(LocalServer, LargeBodiesPassWhole) {
  std::string big((10 << 20) + 100'000, 'b');
  // Puts a letter at the start of every 4096-byte block, running from a to z and round again, so
  // that lost or swapped blocks change the content and not just the size.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  for (bool http2 : kVersions) {
    SCOPED_TRACE(VersionName(http2));
    auto c = Client();
    // curl sends "Expect: 100-continue" with a body this large over HTTP/1.1.
    auto response = c.Fetch({"POST", "/upload", big, http2, {}});
    ASSERT_EQ(response.curlCode, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    // Sent on the same client after the large upload: any byte left over from that body would
    // spoil this one.
    auto small = c.Fetch({"PUT", "/small", "exact body", http2, {}});
    EXPECT_EQ(small.status, 200);
  }
  const auto seen = proxy_->Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (int i : {0, 2}) {
    ASSERT_TRUE(seen[i].body);
    EXPECT_EQ(seen[i].body->size(), big.size());
    // Compared as a bool so that a failure does not print two strings of over 10 MB.
    EXPECT_TRUE(*seen[i].body == big);
  }
  for (int i : {1, 3}) EXPECT_EQ(*seen[i].body, "exact body");
}

TEST_F(LocalServer, HeadAnswersCarryNoBody) {
  // The length is declared but the body is empty, as an upstream answers HEAD. The client must see
  // 1234, not a length worked out from the empty body.
  proxy_->Answer({200, common::MakeHeaders({{"Content-Length", std::vector<std::string>{"1234"}}}),
                  common::MakeBody(""), "http://localhost:3000", 1});
  for (bool http2 : kVersions) {
    SCOPED_TRACE(VersionName(http2));
    auto c = Client();
    auto response = c.Fetch({"HEAD", "/file", "", http2, {}});
    ASSERT_EQ(response.curlCode, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Values("content-length"), std::vector<std::string>{"1234"});
    // The connection is still in step for the next request.
    auto next = c.Fetch({"GET", "/next", "", http2, {}});
    EXPECT_EQ(next.curlCode, 0);
    EXPECT_EQ(next.newConnections, 0);
  }
}

TEST_F(LocalServer, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // A bare TLS stream, because the test has to decide itself when the body is sent.
  client::local::TlsStream stream(io, ctx);
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  stream.handshake(asio::ssl::stream_base::client);
  const std::string head =
      "POST /form HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  asio::write(stream, asio::buffer(head));
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) received.append(buffer, stream.read_some(asio::buffer(buffer)));
  // Exact equality also shows that no final answer came early: the proxy is still waiting for the
  // five body bytes.
  EXPECT_EQ(received, "HTTP/1.1 100 Continue\r\n\r\n") << "the interim answer must come while the body is held back";
  asio::write(stream, asio::buffer(std::string("hello")));
  // Cleared so that the next search sees only the final answer, up to its "ok" body.
  received.clear();
  while (received.find("\r\n\r\nok") == std::string::npos) received.append(buffer, stream.read_some(asio::buffer(buffer)));
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  ASSERT_EQ(proxy_->Seen().size(), 1u);
  EXPECT_EQ(*proxy_->Seen()[0].body, "hello");
}

TEST_F(LocalServer, OldTlsVersionsAreRefused) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_1_VERSION);
  // At higher security levels OpenSSL itself can refuse these versions. Level 0 lets the client
  // really offer them, so that the refusal comes from the server.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  client::local::TlsStream stream(io, ctx);
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec) << "a TLS 1.1 handshake must fail";

  // The counterpart: a TLS 1.2 client on the same port must succeed, which shows that the failure
  // above was about the version and not about reaching the server.
  asio::ssl::context modern(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(modern.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(modern.native_handle(), TLS1_2_VERSION);
  client::local::TlsStream ok(io, modern);
  ok.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  ok.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
