#pragma once
// One hiredis asynchronous connection driven by an Asio executor: hiredis's read and write hooks
// become waits on a non-owning posix::stream_descriptor (hiredis owns the descriptor and closes
// it; the stream_descriptor is released before that), and each reply is copied into a Reply and
// handed to the command's callback. The Client (client.h) builds reconnection, the handshake and
// deadlines on top; nothing here knows about them.
//
// Every callback of Send is called exactly once: with the reply, or with ConnectionLost / Closed
// when the link ends before the reply came. Events are told from inside hiredis: a handler must
// not call back into the link's hiredis context synchronously except through Send and Free,
// which are safe there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "redis/reply.h"
#include "support/error.h"

struct redisAsyncContext;

namespace redis {

class Link : public std::enable_shared_from_this<Link> {
 public:
  using ReplyCallback = std::function<void(support::Result<Reply>)>;

  struct Events {
    // The TCP connection is up (no error) or could not be made (hiredis then drops the link).
    std::function<void(const support::Error& failure)> onConnect;
    // A connected link broke: why (hiredis's text). Never called once Free was called.
    std::function<void(const support::Error& failure)> onDisconnect;
  };

  // Starts a non-blocking connection to a numeric address. An error when it fails at once
  // (connection refused on loopback is often noticed here).
  static support::Result<std::shared_ptr<Link>> Open(const boost::asio::any_io_executor& executor,
                                                     const std::string& address, std::uint16_t port, Events events);

  struct PrivateTag {};
  Link(PrivateTag, const boost::asio::any_io_executor& executor, Events events);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Whether hiredis still holds a context for this link.
  bool Alive() const { return context_ != nullptr; }

  // Queues one command (binary-safe arguments). False when the link is gone or going; the
  // callback is then never called.
  bool Send(const std::vector<std::string>& args, ReplyCallback callback);

  // Ends the link: the pending callbacks are told Closed, and no event follows. Called from
  // inside a hiredis callback, the end is deferred until hiredis has returned.
  void Free();

 private:
  enum Direction { kRead = 0, kWrite = 1 };

  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);
  static void OnConnectCallback(const redisAsyncContext* context, int status);
  static void OnDisconnectCallback(const redisAsyncContext* context, int status);

  void Want(Direction direction, bool want);
  void Arm(Direction direction);
  void OnReady(Direction direction, const boost::system::error_code& ec);
  void Detach();

  boost::asio::posix::stream_descriptor descriptor_;
  Events events_;
  redisAsyncContext* context_ = nullptr;
  bool want_[2] = {false, false};
  bool armed_[2] = {false, false};
  int insideHiredis_ = 0;
};

}  // namespace redis
