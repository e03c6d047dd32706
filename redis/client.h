#pragma once
// A Redis client on one Asio executor, over hiredis's asynchronous API (link.h).
//
//   auto client = std::make_shared<redis::Client>(executor, endpoint);
//   client->OnConnected([] { /* re-assert state after every (re)connect */ });
//   client->Start();
//   std::vector<std::string> args{"GET", key};   // named first: see below
//   support::Result<redis::Reply> reply = co_await client->Command(std::move(args));
//
// - Everything runs on the executor given at construction: call every member there (commands
//   are awaited by coroutines on it). Nothing is locked.
// - Always owned by a std::shared_ptr (make_shared): timers and hiredis events hold weak
//   references to it.
// - It connects by itself (name resolved asynchronously, then AUTH and SELECT when the
//   endpoint asks for them), and after a failure or a lost connection connects again, waiting
//   ClientOptions::retryFloor at first, twice as long after each failure, at most retryCap. The
//   OnConnected hook runs (posted, never inside hiredis) after every connect that completed its
//   AUTH and SELECT.
// - While it is not connected a command fails at once with NotConnected (errors.h): nothing is
//   queued. A command whose reply does not come within the command time-out fails with
//   TimedOut; its reply, should it come later, is dropped. A connection lost with commands in
//   flight fails them with ConnectionLost.
// - Close() (and the destructor) end the connection: commands still waiting complete with
//   Closed. A command's coroutine does not touch the client after it was sent, so the client
//   may be destroyed while commands wait; destroy it before its io_context.
// - The process must ignore SIGPIPE (support::IgnoreSigpipe): hiredis writes with write(2).
// - Error texts carry the endpoint's host, port and database and Redis's own error texts, never
//   the password or a command's arguments past its name.
// - g++ 12: pass the argument vector as a named value moved in; a braced list inside the
//   co_await expression (co_await client->Command({"GET", key})) does not compile there
//   ("array used as initializer").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "redis/endpoint.h"
#include "redis/reply.h"
#include "support/error.h"

namespace redis {

class Link;

struct ClientOptions {
  // How long a command waits for its reply.
  std::chrono::milliseconds commandTimeout{2000};
  // How long one connection attempt may take: resolving, TCP, AUTH and SELECT.
  std::chrono::milliseconds connectTimeout{2000};
  // The pause before connecting again: retryFloor after a connection was up, doubled after each
  // failed attempt, at most retryCap.
  std::chrono::milliseconds retryFloor{100};
  std::chrono::milliseconds retryCap{2000};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(boost::asio::any_io_executor executor, Endpoint endpoint, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called after every successful connect (AUTH and SELECT done). Set it before Start.
  void OnConnected(std::function<void()> hook);
  void SetCommandTimeout(std::chrono::milliseconds timeout);

  // Begins connecting; once only.
  void Start();
  // Ends the connection and every retry for good; waiting commands complete with Closed.
  void Close();

  bool Connected() const { return state_ == State::kReady; }
  // Why the last connection attempt failed or the last connection ended; no error while
  // connected.
  const support::Error& LastError() const { return lastError_; }
  // Successful connects so far.
  std::uint64_t Connects() const { return connects_; }

  // Waits until the client is connected (no error) or `limit` passes (NotConnected, with the
  // last failure). For start-up; commands never wait for a connection.
  boost::asio::awaitable<support::Error> WaitConnected(std::chrono::milliseconds limit);

  // Sends one command, its arguments binary-safe, and waits for the reply up to the command
  // time-out. A Redis error reply is a Reply of kind kError; an Error is returned only when no
  // reply came (NotConnected, TimedOut, ConnectionLost, Closed).
  boost::asio::awaitable<support::Result<Reply>> Command(std::vector<std::string> args);

 private:
  enum class State { kIdle, kConnecting, kReady, kRetrying, kClosed };

  void Connect();
  void Dial(const boost::asio::ip::tcp::endpoint& address, std::uint64_t attempt);
  void Handshake(std::uint64_t attempt);
  void Ready();
  void Fail(const support::Error& failure);
  void WakeWaiters();
  bool Attempting(std::uint64_t attempt) const { return state_ == State::kConnecting && attempt == attempt_; }
  support::Error Unavailable(const std::string& prefix) const;

  boost::asio::any_io_executor executor_;
  Endpoint endpoint_;
  ClientOptions options_;
  std::function<void()> onConnected_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer connectTimer_;
  boost::asio::steady_timer retryTimer_;
  std::shared_ptr<Link> link_;
  State state_ = State::kIdle;
  std::uint64_t attempt_ = 0;
  std::uint64_t connects_ = 0;
  std::size_t nextAddress_ = 0;
  std::chrono::milliseconds retryPause_;
  support::Error lastError_;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace redis
