#pragma once
// Test side of the relay: a relay running in-process on a loop thread of its own, and real
// clients for both of its faces (a WebSocket tunnel client and an HTTP client) running as
// coroutines on a second loop thread. Test bodies call the clients through ClientLoop::run,
// which waits for the coroutine's result.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/messages.h"
#include "relay/server.h"

namespace relaytest {

class RunningRelay {
 public:
  explicit RunningRelay(relay::RelayConfig config);
  ~RunningRelay();
  std::uint16_t Port() const { return port_; }
  std::uint64_t MemoryHeld() const { return server_->MemoryHeld(); }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<relay::RelayServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class WsTunnel;
struct ServingTunnel;

// What a serving tunnel does with one relayed request.
struct Action {
  std::optional<common::ResponsePayload> response;  // nothing: never answer
  bool hangUp = false;                              // close the connection instead
};
using RequestHandler = std::function<Action(const common::RequestPayload&)>;

// A response echoing the request: status 200, "X-Path" = path, "X-Method", body = request body.
common::ResponsePayload EchoResponse(const common::RequestPayload& request);
// Answers every request with echoResponse.
RequestHandler EchoHandler();

class ClientLoop {
 public:
  ClientLoop();
  // Stops the loop first; the tunnels it made are destroyed afterwards, on this thread.
  ~ClientLoop();
  boost::asio::io_context& Io() { return io_; }

  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  // Starts the task and returns at once.
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // A connected tunnel client, kept alive as long as this loop (null when the upgrade failed).
  std::shared_ptr<WsTunnel> Connect(std::uint16_t port, bool tls = false);
  // A connected tunnel registered for `subdomain` (empty: the relay picks one). Null, and the
  // test failed with the relay's answer, when the upgrade or the registration fails.
  std::shared_ptr<WsTunnel> Register(std::uint16_t port, std::string subdomain, std::string token = "good-token");
  // A tunnel registered as above that answers every request it is sent with `handler`.
  ServingTunnel Serve(std::uint16_t port, std::string subdomain, RequestHandler handler = EchoHandler());

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::shared_ptr<WsTunnel>> tunnels_;
  std::thread thread_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::string host;
  HeaderList headers;
  std::string body;
  bool chunked = false;
  bool tls = false;
};

struct HttpReply {
  unsigned status = 0;  // 0: no answer (connection failed or closed)
  HeaderList headers;
  std::string body;
  bool keepAlive = false;

  std::vector<std::string> Values(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

// One request on a fresh connection to 127.0.0.1:port.
boost::asio::awaitable<HttpReply> SendHttp(std::uint16_t port, HttpCall call);
// Several requests in order on one kept-alive connection.
boost::asio::awaitable<std::vector<HttpReply>> HttpCalls(std::uint16_t port, std::vector<HttpCall> calls);

// A WebSocket client of "/ws", as a tunnel client would be.
class WsTunnel {
 public:
  // Null when the upgrade fails.
  static boost::asio::awaitable<std::shared_ptr<WsTunnel>> Connect(std::uint16_t port, bool tls = false);
  ~WsTunnel();

  boost::asio::awaitable<bool> SendText(std::string text);
  // Part of a text message, the message's last when `last`: a message sent over time.
  boost::asio::awaitable<bool> SendTextPart(std::string text, bool last);
  // A binary message: bytes of the multiplexed connection.
  boost::asio::awaitable<bool> SendBinary(std::string bytes);
  // The next data message, text or binary; nothing once the connection is closed.
  boost::asio::awaitable<std::optional<std::string>> ReadText();
  // Sends "register" and decodes the relay's answer (type "" when the connection closed).
  boost::asio::awaitable<common::Message> Register(std::string token, std::string subdomain);
  // Reads and answers requests until the connection ends. Returns the requests seen.
  boost::asio::awaitable<std::vector<common::RequestPayload>> Serve(RequestHandler handler);
  // Sends "ping" messages every `every` for `times` times, without reading.
  boost::asio::awaitable<bool> Ping(std::chrono::milliseconds every, int times);
  void HangUp();

  struct Impl;
  explicit WsTunnel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A tunnel registered for a name, answering each relayed request until it hangs up or its loop
// ends.
struct ServingTunnel {
  std::shared_ptr<WsTunnel> tunnel;  // null when the registration failed
  std::future<std::vector<common::RequestPayload>> serving;

  explicit operator bool() const { return tunnel != nullptr; }
  // Hangs up and returns every request the tunnel was sent.
  std::vector<common::RequestPayload> Seen();
};

relay::RelayConfig TestConfig();

// The Host of `sub` on a test relay: "<sub>.localhost:<port>".
std::string HostFor(const std::string& sub, std::uint16_t port);
// The payload of an "error" message (empty when it is none).
common::ErrorPayload ErrorOf(const common::Message& m);

}  // namespace relaytest
