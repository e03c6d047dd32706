// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "redis/client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "redis/errors.h"
#include "redis/link.h"
#include "support/completion_tokens.h"

namespace redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One command between sending and its reply: the callback leaves the outcome here and wakes the
// waiting coroutine by cancelling the timer that is its deadline.
struct PendingCommand {
  explicit PendingCommand(const asio::any_io_executor& executor) : deadline(executor) {}
  asio::steady_timer deadline;
  std::optional<support::Result<Reply>> outcome;
};

std::string Milliseconds(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

}  // namespace

Client::Client(asio::any_io_executor executor, Endpoint endpoint, ClientOptions options)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      options_(options),
      resolver_(executor_),
      connectTimer_(executor_),
      retryTimer_(executor_),
      retryPause_(options.retryFloor) {}

Client::~Client() { Close(); }

void Client::OnConnected(std::function<void()> hook) { onConnected_ = std::move(hook); }

void Client::SetCommandTimeout(std::chrono::milliseconds timeout) { options_.commandTimeout = timeout; }

void Client::Start() {
  if (state_ != State::kIdle) return;
  Connect();
}

void Client::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  lastError_ = Closed();
  connectTimer_.cancel();
  retryTimer_.cancel();
  resolver_.cancel();
  if (auto link = std::move(link_)) link->Free();
  WakeWaiters();
}

void Client::Connect() {
  state_ = State::kConnecting;
  const std::uint64_t attempt = ++attempt_;
  connectTimer_.expires_after(options_.connectTimeout);
  connectTimer_.async_wait([weak = weak_from_this(), attempt](const error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec || !self->Attempting(attempt)) return;
    self->Fail(support::Error("connect: not done within " + Milliseconds(self->options_.connectTimeout)));
  });
  resolver_.async_resolve(
      endpoint_.host, std::to_string(endpoint_.port), tcp::resolver::numeric_service,
      [weak = weak_from_this(), attempt](const error_code& ec, const tcp::resolver::results_type& results) {
        const auto self = weak.lock();
        if (!self || !self->Attempting(attempt)) return;
        if (ec || results.empty()) {
          self->Fail(support::Error::FromCode(ec, "resolve: " + (ec ? ec.message() : std::string("no address"))));
          return;
        }
        // Each attempt takes the next address, so one that does not answer is not tried for ever.
        auto it = results.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(self->nextAddress_++ % results.size()));
        self->Dial(it->endpoint(), attempt);
      });
}

void Client::Dial(const tcp::endpoint& address, std::uint64_t attempt) {
  Link::Events events;
  events.onConnect = [weak = weak_from_this(), attempt](const support::Error& failure) {
    const auto self = weak.lock();
    if (!self || !self->Attempting(attempt)) return;
    if (failure)
      self->Fail(support::Error::Wrap("connect: ", failure));
    else
      self->Handshake(attempt);
  };
  events.onDisconnect = [weak = weak_from_this(), attempt](const support::Error& failure) {
    const auto self = weak.lock();
    if (!self || attempt != self->attempt_) return;
    if (self->state_ != State::kConnecting && self->state_ != State::kReady) return;
    self->link_.reset();  // hiredis is freeing it
    self->Fail(support::Error::Wrap("connection lost: ", failure ? failure : support::Error("closed")));
  };
  auto link = Link::Open(executor_, address.address().to_string(), address.port(), std::move(events));
  if (!link) {
    Fail(support::Error::Wrap("connect: ", link.error()));
    return;
  }
  link_ = std::move(*link);
}

void Client::Handshake(std::uint64_t attempt) {
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint_.user.empty()) auth.push_back(endpoint_.user);
    auth.push_back(endpoint_.password);
    steps.emplace_back("AUTH", std::move(auth));
  }
  if (endpoint_.database != 0) {
    const std::string database = std::to_string(endpoint_.database);
    steps.emplace_back("SELECT " + database, std::vector<std::string>{"SELECT", database});
  }
  if (steps.empty()) {
    Ready();
    return;
  }
  // Sent together; the first failure ends the attempt, the last success completes it.
  auto remaining = std::make_shared<std::size_t>(steps.size());
  for (auto& [name, args] : steps) {
    auto onReply = [weak = weak_from_this(), attempt, name = name, remaining](support::Result<Reply> reply) {
      const auto self = weak.lock();
      if (!self || !self->Attempting(attempt)) return;
      if (!reply) {
        self->Fail(support::Error::Wrap(name + ": ", reply.error()));
      } else if (reply->IsError()) {
        self->Fail(support::Error(name + ": " + reply->text));
      } else if (--*remaining == 0) {
        self->Ready();
      }
    };
    if (!link_ || !link_->Send(args, std::move(onReply))) {
      Fail(support::Error(name + ": not sent"));
      return;
    }
  }
}

void Client::Ready() {
  state_ = State::kReady;
  connectTimer_.cancel();
  retryPause_ = options_.retryFloor;
  lastError_ = {};
  const std::uint64_t connects = ++connects_;
  WakeWaiters();
  if (!onConnected_) return;
  // Posted: the hook may send commands or close the client, which it must not do from inside
  // hiredis.
  asio::post(executor_, [weak = weak_from_this(), connects] {
    const auto self = weak.lock();
    if (self && self->state_ == State::kReady && self->connects_ == connects && self->onConnected_)
      self->onConnected_();
  });
}

void Client::Fail(const support::Error& failure) {
  if (state_ == State::kClosed) return;
  state_ = State::kRetrying;
  lastError_ = support::Error::Wrap(endpoint_.Describe() + ": ", failure);
  connectTimer_.cancel();
  resolver_.cancel();
  if (auto link = std::move(link_)) link->Free();
  retryTimer_.expires_after(retryPause_);
  retryPause_ = std::min(retryPause_ * 2, options_.retryCap);
  retryTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec || self->state_ != State::kRetrying) return;
    self->Connect();
  });
}

void Client::WakeWaiters() {
  for (auto& waiter : waiters_)
    if (const auto timer = waiter.lock()) timer->cancel();
  waiters_.clear();
}

support::Error Client::Unavailable(const std::string& prefix) const {
  if (state_ == State::kClosed) return support::Error::Wrap(prefix, Closed());
  if (lastError_) return support::Error::Wrap(prefix, NotConnected(), " (" + lastError_.message() + ")");
  return support::Error::Wrap(prefix, NotConnected(), state_ == State::kIdle ? " (not started)" : " (connecting)");
}

asio::awaitable<support::Error> Client::WaitConnected(std::chrono::milliseconds limit) {
  const auto self = shared_from_this();
  if (state_ == State::kReady) co_return support::Error();
  if (state_ != State::kClosed) {
    const auto timer = std::make_shared<asio::steady_timer>(executor_, limit);
    waiters_.push_back(timer);
    co_await timer->async_wait(support::kAwait);
  }
  if (state_ == State::kReady) co_return support::Error();
  co_return Unavailable("redis: ");
}

asio::awaitable<support::Result<Reply>> Client::Command(std::vector<std::string> args) {
  if (args.empty()) co_return support::Error("redis: empty command");
  const std::string prefix = "redis " + args.front() + ": ";
  if (state_ != State::kReady || !link_) co_return Unavailable(prefix);
  const auto timeout = options_.commandTimeout;
  auto pending = std::make_shared<PendingCommand>(executor_);
  pending->deadline.expires_after(timeout);
  const bool sent = link_->Send(args, [pending](support::Result<Reply> outcome) {
    pending->outcome.emplace(std::move(outcome));
    pending->deadline.cancel();
  });
  if (!sent) co_return Unavailable(prefix);
  // From here on the client may be gone: only locals are touched.
  co_await pending->deadline.async_wait(support::kAwait);
  if (!pending->outcome) co_return support::Error::Wrap(prefix, TimedOut(), " (" + Milliseconds(timeout) + ")");
  if (!*pending->outcome) co_return support::Error::Wrap(prefix, pending->outcome->error());
  co_return std::move(*pending->outcome);
}

}  // namespace redis
