/*
 * Drives one hiredis context from Asio readiness waits. Open connects and installs the hooks; from
 * then on hiredis says through them which direction it wants, Arm starts a one-shot wait for it,
 * and OnReady calls back into hiredis, which runs the reply and event callbacks. Once Open has
 * succeeded, the end of the context, asked for through Free or decided by hiredis, passes through
 * Cleanup to Detach, which leaves context_ null. The flags and the counter have no lock, so calls
 * must be serialised on the link's executor.
 */
#include "redis/link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <utility>

#include <boost/asio/post.hpp>

#include "redis/errors.h"

namespace redis {

namespace {

// Text is copied by length, so zero bytes inside it survive, and arrays recurse into their
// elements. Nil and every type without a case of its own become kNil.
Reply Convert(const redisReply& from) {
  Reply reply;
  switch (from.type) {
    case REDIS_REPLY_STRING:
      reply.kind = ReplyKind::kString;
      reply.text.assign(from.str, from.len);
      break;
    case REDIS_REPLY_STATUS:
      reply.kind = ReplyKind::kStatus;
      reply.text.assign(from.str, from.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.kind = ReplyKind::kError;
      reply.text.assign(from.str, from.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.kind = ReplyKind::kInteger;
      reply.integer = from.integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.kind = ReplyKind::kArray;
      reply.elements.reserve(from.elements);
      for (std::size_t i = 0; i < from.elements; ++i) reply.elements.push_back(Convert(*from.element[i]));
      break;
    default:
      reply.kind = ReplyKind::kNil;
      break;
  }
  return reply;
}

// Why the pending commands of a context that hiredis is freeing get no reply.
support::Error EndOf(const redisAsyncContext& context) {
  // No error on the context means it is being freed on request; otherwise hiredis's text says why
  // the connection ended.
  if (context.err == 0) return Closed();
  return support::Error::Wrap("", ConnectionLost(), std::string(" (") + context.errstr + ")");
}

void OnReplyCallback(redisAsyncContext* context, void* reply, void* data) {
  // Takes back the holder that Send released, so the callback is destroyed after its call on
  // either path below.
  const std::unique_ptr<Link::ReplyCallback> callback(static_cast<Link::ReplyCallback*>(data));
  // hiredis passes a null reply for a command it gives up while ending the context, which is still
  // valid here and can be asked for its error.
  if (reply == nullptr) {
    (*callback)(EndOf(*context));
    return;
  }
  (*callback)(Convert(*static_cast<const redisReply*>(reply)));
}

}  // namespace

Link::Link(PrivateTag, const boost::asio::any_io_executor& executor, Events events)
    : descriptor_(executor), events_(std::move(events)) {}

Link::~Link() { Free(); }

support::Result<std::shared_ptr<Link>> Link::Open(const boost::asio::any_io_executor& executor,
                                                  const std::string& address, std::uint16_t port, Events events) {
  redisAsyncContext* context = redisAsyncConnect(address.c_str(), port);
  if (context == nullptr) return support::Error("cannot allocate a connection");
  // hiredis returns a context even when connecting failed at once; it must be freed here, after
  // its error text was read.
  if (context->err != 0) {
    support::Error failure(context->errstr);
    redisAsyncFree(context);
    return failure;
  }
  auto link = std::make_shared<Link>(PrivateTag{}, executor, std::move(events));
  boost::system::error_code ec;
  link->descriptor_.assign(context->c.fd, ec);
  // context_ is not set yet, so the link's destructor would free nothing: the context has to be
  // freed by hand.
  if (ec) {
    redisAsyncFree(context);
    return support::Error::FromCode(ec, "watch descriptor: " + ec.message());
  }
  // context_ and the hooks must be in place before the connect callback is set below: that calls
  // AddWrite, and Arm does nothing while context_ is null, so the connect would never be reported.
  link->context_ = context;
  context->data = link.get();
  context->ev.data = link.get();
  context->ev.addRead = &Link::AddRead;
  context->ev.delRead = &Link::DelRead;
  context->ev.addWrite = &Link::AddWrite;
  context->ev.delWrite = &Link::DelWrite;
  context->ev.cleanup = &Link::Cleanup;
  // Setting the connect callback asks for the first write readiness, which reports the connect.
  redisAsyncSetDisconnectCallback(context, &Link::OnDisconnectCallback);
  redisAsyncSetConnectCallback(context, &Link::OnConnectCallback);
  return link;
}

bool Link::Send(const std::vector<std::string>& args, ReplyCallback callback) {
  if (context_ == nullptr || args.empty()) return false;
  // argv points into args without copying. That is enough because hiredis formats the command into
  // its own output buffer before the call returns.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // On the heap because the reply comes long after this frame is gone. If hiredis refuses the
  // command, the holder is still owned here and is destroyed uncalled.
  auto holder = std::make_unique<ReplyCallback>(std::move(callback));
  if (redisAsyncCommandArgv(context_, &OnReplyCallback, holder.get(), static_cast<int>(args.size()), argv.data(),
                            lengths.data()) != REDIS_OK)
    return false;
  holder.release();  // hiredis hands it back to OnReplyCallback exactly once
  return true;
}

void Link::Free() {
  if (context_ == nullptr) return;
  if (insideHiredis_ > 0) {
    // Freeing now would pull the context from under hiredis's own frame (a connect callback,
    // say): end it once hiredis has returned, unless hiredis ended it by then.
    events_ = {};
    boost::asio::post(descriptor_.get_executor(), [self = shared_from_this()] { self->Free(); });
    return;
  }
  // Cleared first, so the disconnect callback that hiredis runs while freeing finds no handler to
  // tell.
  events_ = {};
  redisAsyncContext* context = context_;
  // Pending callbacks run inside the free. One that calls Free again is deferred by this count,
  // and the deferred call then finds context_ null.
  ++insideHiredis_;
  redisAsyncFree(context);  // calls Cleanup, which detaches
  --insideHiredis_;
}

void Link::Want(Direction direction, bool want) {
  // Dropping a wish does not cancel a wait already started; OnReady ignores its outcome unless the
  // direction is wanted again by then.
  want_[direction] = want;
  if (want) Arm(direction);
}

void Link::Arm(Direction direction) {
  // At most one wait per direction: hiredis may ask repeatedly for what is already being waited
  // for.
  if (armed_[direction] || context_ == nullptr || !descriptor_.is_open()) return;
  armed_[direction] = true;
  const auto wait = direction == kRead ? boost::asio::posix::descriptor_base::wait_read
                                       : boost::asio::posix::descriptor_base::wait_write;
  descriptor_.async_wait(wait, [self = shared_from_this(), direction](const boost::system::error_code& ec) {
    self->OnReady(direction, ec);
  });
}

void Link::OnReady(Direction direction, const boost::system::error_code& ec) {
  // Cleared before hiredis runs, because its hooks may call Arm from inside the handler. The Arm
  // at the end then finds the direction armed and does nothing.
  armed_[direction] = false;
  if (ec || context_ == nullptr || !want_[direction]) return;
  ++insideHiredis_;
  if (direction == kRead)
    redisAsyncHandleRead(context_);
  else
    redisAsyncHandleWrite(context_);
  --insideHiredis_;
  // hiredis may have dropped the context meanwhile (end of stream, a write error).
  if (context_ != nullptr && want_[direction]) Arm(direction);
}

void Link::Detach() {
  // From here Send refuses commands, Free has nothing to do, and a wait that still completes
  // returns early from OnReady.
  context_ = nullptr;
  want_[kRead] = want_[kWrite] = false;
  // hiredis closes the descriptor after this: give it back, which also ends the waits.
  if (descriptor_.is_open()) descriptor_.release();
}

void Link::AddRead(void* data) { static_cast<Link*>(data)->Want(kRead, true); }
void Link::DelRead(void* data) { static_cast<Link*>(data)->Want(kRead, false); }
void Link::AddWrite(void* data) { static_cast<Link*>(data)->Want(kWrite, true); }
void Link::DelWrite(void* data) { static_cast<Link*>(data)->Want(kWrite, false); }
void Link::Cleanup(void* data) { static_cast<Link*>(data)->Detach(); }

void Link::OnConnectCallback(const redisAsyncContext* context, int status) {
  auto* link = static_cast<Link*>(context->data);
  if (!link->events_.onConnect) return;
  if (status == REDIS_OK) {
    link->events_.onConnect(support::Error());
  } else {
    // hiredis frees the context as soon as this returns.
    link->events_.onConnect(support::Error(context->errstr));
  }
}

void Link::OnDisconnectCallback(const redisAsyncContext* context, int status) {
  auto* link = static_cast<Link*>(context->data);
  if (!link->events_.onDisconnect) return;
  // Moved to a local so that clearing events_ does not destroy the function about to run, and a
  // second call finds no handler.
  auto onDisconnect = std::move(link->events_.onDisconnect);
  link->events_ = {};
  if (status == REDIS_OK)
    onDisconnect(support::Error());
  else
    onDisconnect(support::Error(context->errstr));
}

}  // namespace redis
