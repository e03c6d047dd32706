#pragma once
// The fixture of the tunnel tests: a scripted relay on its own loop (the test's thread), the
// tunnel client on another loop and thread, a fake forwarder, and standard output captured in a
// temporary file.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "client/forwarder/proxy.h"
#include "client/tunnel/tunnel_client.h"
#include "common/messages.h"
#include "tests/tunnel/test_relay.h"

namespace tunnel_test {

using namespace std::chrono_literals;

// Redirects file descriptor 1 into a temporary file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Text() const;

 private:
  int saved_ = -1;
  std::string path_;
};

// Answers every request after the delay its path names ("delay=N", milliseconds; none: 0) with
// status 200, a Content-Type header and the body "echo " + path + " " + request body.
class FakeProxy final : public client::forwarder::Proxy {
 public:
  boost::asio::awaitable<client::forwarder::ForwardResult> Forward(client::forwarder::ForwardRequest request) override;
  // Tunnel mode holds bodies whole and never streams: reaching this is a fault.
  boost::asio::awaitable<client::forwarder::StreamResponse> Open(client::forwarder::StreamRequest request) override;
  int Calls() const { return calls_.load(); }
  std::vector<client::forwarder::ForwardRequest> Requests() const;
  // Set before the client starts: replaces the default answer (the delay still applies).
  std::function<client::forwarder::ForwardResult(const client::forwarder::ForwardRequest&)> answer;

 private:
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::vector<client::forwarder::ForwardRequest> requests_;
};

// Fast intervals for tests; each test shortens further what it exercises.
client::tunnel::TunnelSettings FastSettings();

class Harness {
 public:
  explicit Harness(std::optional<TlsIdentity> tls = std::nullopt);
  ~Harness();

  // Starts the client's Run on its own thread. serverAddr defaults to "127.0.0.1:<relay port>".
  void StartClient(client::tunnel::TunnelSettings settings = FastSettings(), std::string subdomain = "",
                   std::string serverAddr = "", bool insecure = false);

  // Runs the relay-side script on the test thread; fails the test when it has not finished in
  // time.
  void Run(std::function<boost::asio::awaitable<void>()> script, std::chrono::milliseconds limit = 10s);

  // Runs `script` with the client's first connection, registered and acknowledged (the test
  // fails without one).
  void RunRegistered(std::function<boost::asio::awaitable<void>(std::shared_ptr<RelayPeer>)> script,
                     std::chrono::milliseconds limit = 10s);

  // Standard output of the client so far.
  std::string Output() const { return capture_.Text(); }
  // Waits until the output contains needle (true) or the time is up (false).
  boost::asio::awaitable<bool> WaitForOutput(std::string needle, std::chrono::milliseconds limit = 3s);
  // Waits on the relay's loop, which goes on meanwhile, until `condition` holds (true) or the
  // time is up (false).
  boost::asio::awaitable<bool> WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s);

  // Accepts a connection and reads its "register" message, leaving the answer to the test; null
  // (and the test failed) when either fails.
  boost::asio::awaitable<std::shared_ptr<RelayPeer>> AcceptRegistering();
  // Accepts a connection, reads "register" and answers with an acknowledgement for publicUrl.
  boost::asio::awaitable<std::shared_ptr<RelayPeer>> AcceptRegistered(std::string publicUrl = "https://t.example");

  std::uint16_t Port() const { return relay.Port(); }

  boost::asio::io_context relayIo;
  TestRelay relay;
  std::shared_ptr<FakeProxy> proxy = std::make_shared<FakeProxy>();

 private:
  StdoutCapture capture_;
  boost::asio::io_context clientIo_;
  std::unique_ptr<client::tunnel::TunnelClient> client_;
  std::thread clientThread_;
};

// The console line of a dial to url.
std::string Connecting(const std::string& url);
// The console notice of a lifetime that ended with message.
std::string Notice(const std::string& message);

// A "request" message as the relay sends it.
std::string RequestMessage(const std::string& id, const std::string& method, const std::string& path,
                           const std::string& body = "");
// Decodes a "response" message; the test fails when it does not decode.
common::ResponsePayload DecodeResponse(const std::string& text);

}  // namespace tunnel_test
