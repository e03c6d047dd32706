/*
 * Checks how a configured relay address becomes the WebSocket URL to dial, together with the host,
 * service, authority and target kept beside it. Each address goes through BuildServerUrl, which
 * hands back a ServerUrl even for unusable input. Whether that result can be dialled is a separate
 * question, answered by the error from CheckDialTarget. The tests share no state and open no
 * connection.
 */
#include <gtest/gtest.h>

#include "client/tunnel/server_url.h"

namespace client::tunnel {
namespace {

// The service is the port as text, taken from the scheme when the address names none: 80 for ws,
// 443 for wss. An IPv6 host loses its brackets, while the authority keeps them and shows a port
// only if the address had one.
struct UrlCase {
  std::string serverAddr;
  std::string url;
  std::string host;
  std::string service;
  std::string authority;
};

TEST(TunnelServerUrl, AddressVariantsGiveTheirUrlAndPort) {
  const UrlCase cases[] = {
      {"relay.example:443", "wss://relay.example:443/ws", "relay.example", "443", "relay.example:443"},
      {"relay.example:8000", "ws://relay.example:8000/ws", "relay.example", "8000", "relay.example:8000"},
      {"relay.example", "ws://relay.example/ws", "relay.example", "80", "relay.example"},
      {"wss://relay.example", "wss://relay.example/ws", "relay.example", "443", "relay.example"},
      {"wss://relay.example:8443", "wss://relay.example:8443/ws", "relay.example", "8443", "relay.example:8443"},
      // A plain prefix does not win over the port: :443 is always dialled with TLS.
      {"ws://relay.example:443", "wss://relay.example:443/ws", "relay.example", "443", "relay.example:443"},
      {"ws://relay.example:8000", "ws://relay.example:8000/ws", "relay.example", "8000", "relay.example:8000"},
      {"[::1]:9000", "ws://[::1]:9000/ws", "::1", "9000", "[::1]:9000"},
      {"wss://[::1]", "wss://[::1]/ws", "::1", "443", "[::1]"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.serverAddr);
    const ServerUrl url = BuildServerUrl(c.serverAddr);
    EXPECT_EQ(url.text, c.url);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.service, c.service);
    EXPECT_EQ(url.authority, c.authority);
    EXPECT_EQ(url.target, "/ws");
    EXPECT_FALSE(CheckDialTarget(url));
  }
}

TEST(TunnelServerUrl, PrefixesAreCaseSensitiveAndStrippedInOrder) {
  // "wss://" first, then "ws://" from what is left.
  EXPECT_EQ(BuildServerUrl("wss://ws://h:1").text, "wss://h:1/ws");
  EXPECT_EQ(BuildServerUrl("ws://wss://h:1").text, "ws://wss://h:1/ws");
  const ServerUrl upper = BuildServerUrl("WSS://h");
  EXPECT_EQ(upper.text, "ws://WSS://h/ws");
  EXPECT_TRUE(CheckDialTarget(upper));  // host "WSS" with an empty port
}

TEST(TunnelServerUrl, AddressesThatCannotBeDialled) {
  struct Bad {
    std::string serverAddr;
    std::string message;
  };
  // Ports must be numbers from 1 to 65535, and a bare colon is an error rather than a request for
  // the default port. For ":8000" the host is at fault, so the message quotes the whole address
  // instead of the port.
  const Bad cases[] = {
      {"h:99999", "invalid port \":99999\" after host"},
      {"h:0", "invalid port \":0\" after host"},
      {"h:http", "invalid port \":http\" after host"},
      {"h:", "invalid port \":\" after host"},
      {":8000", "invalid host \":8000\""},
      {"", "invalid host \"\""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.serverAddr);
    support::Error err = CheckDialTarget(BuildServerUrl(c.serverAddr));
    EXPECT_EQ(err.message(), c.message);
  }
}

// The authority ends at the first slash; the path after it is kept, and "/ws" is appended, giving
// "/tunnel/ws".
TEST(TunnelServerUrl, APathInTheAddressPrecedesTheWsPath) {
  const ServerUrl url = BuildServerUrl("relay.example:8000/tunnel");
  EXPECT_EQ(url.text, "ws://relay.example:8000/tunnel/ws");
  EXPECT_EQ(url.authority, "relay.example:8000");
  EXPECT_EQ(url.target, "/tunnel/ws");
  EXPECT_EQ(url.service, "8000");
}

}  // namespace
}  // namespace client::tunnel
