// wss: TLS to the relay, server name, certificate and host-name verification, -insecure.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"
#include "testing/test_cert.h"

namespace tunnel_test {
namespace {

// Points the client's trust store at one file for the life of the object.
class TrustOnly {
 public:
  explicit TrustOnly(const std::string& pem) {
    char name[] = "/tmp/tunnel-test-ca-XXXXXX";
    close(mkstemp(name));
    path_ = name;
    std::ofstream(path_) << pem;
    setenv("SSL_CERT_FILE", path_.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  ~TrustOnly() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

TEST(TunnelTls, RegistersOverTlsWithServerNameAndHostHeader) {
  struct Case {
    bool insecure;
    bool trusted;
  };
  const auto identity = testutil::MakeTestCert("localhost");
  const auto stranger = testutil::MakeTestCert("localhost");
  ASSERT_TRUE(identity.Ok() && stranger.Ok());
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.insecure);
    TrustOnly trust(c.trusted ? identity->certPem : stranger->certPem);
    Harness h(*identity);
    const std::string addr = "wss://localhost:" + std::to_string(h.Port());
    h.StartClient(FastSettings(), "", addr, c.insecure);
    h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
      EXPECT_EQ(peer->Request().serverName, "localhost");
      EXPECT_EQ(peer->Request().headers.find("host")->second, "localhost:" + std::to_string(h.Port()));
      CO_ASSERT(!(co_await peer->Write(RequestMessage("t", "GET", "/t"))));
      auto response = co_await peer->Read();
      CO_ASSERT(response.Ok());
      EXPECT_EQ(DecodeResponse(*response).requestId, "t");
    });
    EXPECT_NE(h.Output().find("Connecting " + addr + "/ws…"), std::string::npos);
  }
}

TEST(TunnelTls, CertificateIsVerifiedUnlessInsecure) {
  struct Case {
    std::string name;
    std::string host;  // how the client names the relay
    bool trusted;
  };
  // The relay's certificate names "localhost" alone, so a client that dials 127.0.0.1 finds its
  // name missing.
  const testutil::CertOptions onlyLocalhost{std::vector<std::string>{"localhost"}};
  const auto identity = testutil::MakeTestCert("localhost", onlyLocalhost);
  const auto stranger = testutil::MakeTestCert("localhost", onlyLocalhost);
  ASSERT_TRUE(identity.Ok() && stranger.Ok());
  const Case cases[] = {
      {"untrusted issuer", "localhost", false},
      {"name not in the certificate", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustOnly trust(c.trusted ? identity->certPem : stranger->certPem);
    Harness h(*identity);
    h.StartClient(FastSettings(), "", "wss://" + c.host + ":" + std::to_string(h.Port()), false);
    h.Run([&]() -> boost::asio::awaitable<void> {
      // Take part in the TLS handshakes that the client is going to refuse.
      boost::asio::co_spawn(h.relayIo, [&]() -> boost::asio::awaitable<void> {
        for (;;) (void)co_await h.relay.AcceptRaw();
      }, boost::asio::detached);
      CO_ASSERT(co_await h.WaitForOutput("\033[33m[!]\033[0m dial: "));
      EXPECT_TRUE(co_await h.WaitForOutput("certificate verify failed"));
      EXPECT_EQ(h.Output().find("Pontivex"), std::string::npos);
    });
  }
}

}  // namespace
}  // namespace tunnel_test
