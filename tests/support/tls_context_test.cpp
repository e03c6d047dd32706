// The TLS contexts in real handshakes over loopback: verification of the peer's certificate and
// name, ALPN chosen in the server's order, and the failures reported as values.

#include "support/tls_context.h"

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "localnet/cert.h"

namespace support {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// A default error_code reads as success, so these fields mean something only once both handshakes
// have ended, which Handshake checks before it returns.
struct Outcome {
  error_code client;
  error_code server;
  std::string alpn;  // as the client sees it
};

// One handshake between the two contexts over a loopback connection. The client sends `sni`
// when it is not empty, as the program's clients do.
Outcome Handshake(ssl::context& server, ssl::context& client, const std::string& sni = "") {
  // Declared first so that it is destroyed last, after the acceptor and the streams that use it.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ssl::stream<tcp::socket> serverSide(io, server);
  ssl::stream<tcp::socket> clientSide(io, client);
  Outcome outcome;
  // Both sides are only queued here and below; nothing proceeds until the context runs. One thread
  // then serves both, so the handlers can write to outcome without a lock.
  acceptor.async_accept(serverSide.next_layer(), [&](const error_code& ec) {
    if (ec) {
      outcome.server = ec;
      return;
    }
    serverSide.async_handshake(ssl::stream_base::server, [&](const error_code& hec) { outcome.server = hec; });
  });
  clientSide.next_layer().async_connect(acceptor.local_endpoint(), [&](const error_code& ec) {
    if (ec) {
      outcome.client = ec;
      return;
    }
    // The name travels in the client's first handshake message, so it has to be set before the
    // handshake starts.
    if (!sni.empty()) SSL_set_tlsext_host_name(clientSide.native_handle(), sni.c_str());
    clientSide.async_handshake(ssl::stream_base::client, [&](const error_code& hec) {
      outcome.client = hec;
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      // When no protocol was agreed the length is 0 and alpn stays empty.
      SSL_get0_alpn_selected(clientSide.native_handle(), &protocol, &length);
      outcome.alpn.assign(reinterpret_cast<const char*>(protocol), length);
      // A client that refused the server leaves it waiting for nothing: end its side too.
      if (hec) clientSide.next_layer().close();
    });
  });
  // This returns early once no work is left, which also marks the context as stopped. If the ten
  // seconds run out first it is not stopped, so a hang becomes a test failure.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the handshake did not finish";
  return outcome;
}

// Gives each test a fresh self-signed certificate, along with servers that present it and clients
// that trust it.
class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = localnet::GenerateSelfSigned("app.test");  // also valid for localhost and 127.0.0.1
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // pair.
    ASSERT_TRUE(pair.Ok()) << pair.error().message();
    pair_ = *pair;
  }

  TlsContext Server(std::vector<std::string> alpn = {}) {
    TlsServerOptions options;
    options.alpn = std::move(alpn);
    auto made = MakeTlsServerContext(pair_.certPem, pair_.keyPem, options);
    // ASSERT cannot be used in a function that returns a value. A failure is therefore recorded
    // here and null returned, and callers check the context before dereferencing it.
    EXPECT_TRUE(made.Ok()) << made.error().message();
    return made.Ok() ? *made : nullptr;
  }

  // Trusts exactly this test's certificate.
  TlsContext Client(const std::string& hostName, std::vector<std::string> alpn = {}) {
    TlsClientOptions options;
    options.hostName = hostName;
    // The certificate is self-signed, so it serves as its own trust anchor.
    options.caPem = pair_.certPem;
    options.alpn = std::move(alpn);
    auto made = MakeTlsClientContext(options);
    EXPECT_TRUE(made.Ok()) << made.error().message();
    return made.Ok() ? *made : nullptr;
  }

  localnet::CertPair pair_;
};

TEST_F(TlsContextTest, ClientVerifiesTheChainAndTheName) {
  TlsContext server = Server();
  ASSERT_TRUE(server);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server->native_handle()), TLS1_2_VERSION);

  TlsClientOptions systemStore;  // the machine's trust anchors never include this certificate
  systemStore.hostName = "app.test";
  TlsClientOptions insecure;
  insecure.verify = false;
  auto systemClient = MakeTlsClientContext(systemStore);
  auto insecureClient = MakeTlsClientContext(insecure);
  ASSERT_TRUE(systemClient.Ok()) << systemClient.error().message();
  ASSERT_TRUE(insecureClient.Ok()) << insecureClient.error().message();

  struct Case {
    const char* name;
    TlsContext client;
    bool accepted;
  };
  // The two refused rows fail for different reasons: one client trusts the certificate but expects
  // another name, the other expects the right name but has no anchor for it. The insecure client
  // has neither a name nor an anchor and still connects.
  const Case cases[] = {
      {"trusted, the certificate's name", Client("app.test"), true},
      {"trusted, its address", Client("127.0.0.1"), true},
      {"trusted, another name", Client("other.test"), false},
      {"the system's trust anchors", *systemClient, false},
      {"insecure", *insecureClient, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.client);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c.client->native_handle()), TLS1_2_VERSION);
    // Every row sends the same server name, so the results differ only through the client
    // contexts. The name that is verified comes from the context's hostName, not from the one
    // sent.
    const Outcome outcome = Handshake(*server, *c.client, "app.test");
    EXPECT_EQ(!outcome.client, c.accepted) << outcome.client.message();
    // The server must see the refusal too, not just the client.
    EXPECT_EQ(!outcome.server, c.accepted) << outcome.server.message();
  }
}

TEST_F(TlsContextTest, AlpnFollowsTheServersOrder) {
  struct Case {
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::string chosen;
  };
  // In the first row the client prefers http/1.1 and the server h2, and h2 wins. Without a common
  // protocol, or with an empty list on either side, nothing is chosen and the handshake still
  // succeeds.
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {"spdy/3"}, ""},  // nothing in common: the handshake goes on without
      {{"h2", "http/1.1"}, {}, ""},
      {{}, {"h2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.server) + " / " + ::testing::PrintToString(c.client));
    TlsContext server = Server(c.server);
    TlsContext client = Client("localhost", c.client);
    ASSERT_TRUE(server && client);
    const Outcome outcome = Handshake(*server, *client, "localhost");
    EXPECT_FALSE(outcome.client) << outcome.client.message();
    EXPECT_EQ(outcome.alpn, c.chosen);
  }
}

// The protocol list has to live as long as the OpenSSL context, not just as long as the Asio
// wrapper that was made with it. The test drops the wrapper and then shakes hands again on the
// same OpenSSL context.
TEST_F(TlsContextTest, PreparedServerContextKeepsItsAlpnListAsLongAsItLives) {
  auto prepared = localnet::TLSConfig(pair_);
  ASSERT_TRUE(prepared.Ok()) << prepared.error().message();
  TlsContext client = Client("app.test", {"h2", "http/1.1"});
  ASSERT_TRUE(client);
  {
    TlsServerOptions options;
    options.alpn = {"h2", "http/1.1"};
    auto server = MakeTlsServerContext(*prepared, options);
    ASSERT_TRUE(server.Ok()) << server.error().message();
    EXPECT_EQ(Handshake(**server, *client).alpn, "h2");
  }
  // The Asio context is gone; the OpenSSL context it wrapped still chooses with its list.
  SSL_CTX_up_ref(prepared->get());
  // This wrapper takes over the handle and frees it when destroyed. The reference added just above
  // pays for that; without it, prepared would be left with a context already freed.
  ssl::context bare(prepared->get());
  EXPECT_EQ(Handshake(bare, *client).alpn, "h2");

  // Made again with another list, the new one applies.
  TlsServerOptions http1;
  http1.alpn = {"http/1.1"};
  auto again = MakeTlsServerContext(*prepared, http1);
  ASSERT_TRUE(again.Ok()) << again.error().message();
  // The client lists h2 first, so getting http/1.1 shows that the earlier server list is no longer
  // in use.
  EXPECT_EQ(Handshake(**again, *client).alpn, "http/1.1");
}

TEST_F(TlsContextTest, FailuresAreValuesThatSayWhatWasWrong) {
  // A second pair for the same name, so the mismatch tested below lies in the key alone.
  auto other = localnet::GenerateSelfSigned("app.test");
  ASSERT_TRUE(other.Ok());
  const TlsServerOptions plain;
  TlsServerOptions badAlpn;
  // A protocol name is sent with a one-byte length and must have 1 to 255 bytes. The empty name
  // here and the 256-byte one below fall just outside that range.
  badAlpn.alpn = {""};

  struct ServerCase {
    std::string cert, key;
    // Refers to one of the locals above, which therefore have to outlive the table.
    const TlsServerOptions& options;
    std::string prefix;
  };
  const ServerCase servers[] = {
      {"junk", pair_.keyPem, plain, "tls certificate: "},
      {pair_.certPem, "junk", plain, "tls key: "},
      {pair_.certPem, other->keyPem, plain, "tls key: "},  // the key of another certificate
      {pair_.certPem, pair_.keyPem, badAlpn, "tls: "},
  };
  for (const ServerCase& c : servers) {
    auto made = MakeTlsServerContext(c.cert, c.key, c.options);
    ASSERT_FALSE(made.Ok()) << c.prefix;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the message is left open.
    EXPECT_EQ(made.error().message().rfind(c.prefix, 0), 0u) << made.error().message();
  }

  TlsClientOptions noName;  // verifying, but against no name
  TlsClientOptions badAnchors;
  badAnchors.hostName = "app.test";
  badAnchors.caPem = "junk";
  TlsClientOptions longAlpn;
  // Verification is off so that the missing host name cannot be what fails. That error has the
  // same "tls: " prefix and would hide whether the long protocol name was refused.
  longAlpn.verify = false;
  longAlpn.alpn = {std::string(256, 'x')};
  struct ClientCase {
    const TlsClientOptions& options;
    std::string prefix;
  };
  const ClientCase clients[] = {{noName, "tls: "}, {badAnchors, "trust anchors: "}, {longAlpn, "tls: "}};
  for (const ClientCase& c : clients) {
    auto made = MakeTlsClientContext(c.options);
    ASSERT_FALSE(made.Ok()) << c.prefix;
    EXPECT_EQ(made.error().message().rfind(c.prefix, 0), 0u) << made.error().message();
  }
}

}  // namespace
}  // namespace support
