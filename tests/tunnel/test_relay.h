#pragma once
// A relay scripted by the test: a WebSocket server on 127.0.0.1 (plain or TLS) whose every step
// the test drives from a coroutine, plus a raw TCP mode for upgrade failures. Heavy Beast code
// stays in test_relay.cpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "localnet/cert.h"
#include "support/error.h"

namespace boost::asio { class io_context; }

namespace tunnel_test {

// The upgrade request as the relay received it. Header names are lower-cased.
struct UpgradeRequest {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;
  std::string serverName;  // SNI of the TLS handshake; empty for plain connections or none sent
};

// One frame as it came off the wire.
struct Frame {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  std::uint64_t payloadSize = 0;
};

// One accepted, upgraded connection.
class RelayPeer {
 public:
  struct Impl;
  explicit RelayPeer(std::unique_ptr<Impl> impl);
  ~RelayPeer();

  const UpgradeRequest& Request() const;

  // Reads one data message; the error when the connection failed or the client closed it.
  boost::asio::awaitable<support::Result<std::string>> Read();
  // Writes one text (or binary) message.
  boost::asio::awaitable<support::Error> Write(std::string text, bool binary = false);
  // Sends a close frame with the code and waits for the client's reply; the code the client
  // echoed (nullopt when its close frame carried none), or the error.
  boost::asio::awaitable<support::Result<std::optional<int>>> CloseWith(int code);
  // Sends a ping; the client's pong is seen by a later read (pongs()).
  boost::asio::awaitable<support::Error> Ping(std::string data);
  // The payloads of the pongs received so far, in order.
  const std::vector<std::string>& Pongs() const;
  // Plain connections only: reads one whole message frame by frame off the socket, bypassing
  // the WebSocket layer, and returns the frames and the unmasked payload.
  boost::asio::awaitable<support::Result<std::pair<std::vector<Frame>, std::string>>> ReadRawMessage();
  // Closes TCP without a close frame.
  void Drop();
  // The close code of the last close frame received from the client, if any.
  std::optional<int> CloseCodeReceived() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP connection whose upgrade the test answers by hand.
class RawPeer {
 public:
  struct Impl;
  explicit RawPeer(std::unique_ptr<Impl> impl);
  ~RawPeer();
  // Reads up to the end of the request head.
  boost::asio::awaitable<support::Result<std::string>> ReadHead();
  boost::asio::awaitable<support::Error> WriteRaw(std::string bytes);
  void Drop();

 private:
  std::unique_ptr<Impl> impl_;
};

// The certificate and key a TLS relay presents (testing/test_cert.h makes them).
using TlsIdentity = localnet::CertPair;

class TestRelay {
 public:
  // Listens on 127.0.0.1 at port (0: any free port); with an identity, every connection is TLS
  // first.
  explicit TestRelay(boost::asio::io_context& io, std::optional<TlsIdentity> tls = std::nullopt,
                     std::uint16_t port = 0);
  ~TestRelay();
  std::uint16_t Port() const;
  // Stops listening; the port is free again.
  void Close();

  // Accepts the next connection and completes the WebSocket upgrade.
  boost::asio::awaitable<support::Result<std::shared_ptr<RelayPeer>>> Accept();
  // Accepts the next connection (TLS handshake done if TLS) and leaves the upgrade to the test.
  boost::asio::awaitable<support::Result<std::shared_ptr<RawPeer>>> AcceptRaw();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tunnel_test
