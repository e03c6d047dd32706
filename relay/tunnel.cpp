#include "relay/tunnel.h"

#include <algorithm>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "support/completion_tokens.h"

namespace relay {

namespace asio = boost::asio;

namespace {
using support::kAwait;
constexpr std::chrono::milliseconds kProbePoll{20};

std::uint64_t ItemBytes(const Outgoing& item) { return item ? item->size() : 0; }

RelayOutcome QueueFull(std::string requestId) {
  common::ResponsePayload r;
  r.requestId = std::move(requestId);
  r.statusCode = 503;
  r.headers = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"text/plain; charset=utf-8"}}});
  r.body = common::MakeBody("the tunnel is busy: too much is waiting to be sent to it\n");
  return RelayOutcome{RelayStatus::kAnswered, std::move(r)};
}
}  // namespace

Tunnel::Tunnel(asio::any_io_executor executor, std::string tunnelId)
    : executor_(executor),
      tunnelId_(std::move(tunnelId)),
      outgoingReady_(executor, asio::steady_timer::time_point::max()),
      silenceTimer_(executor),
      lastMessage_(Clock::now()),
      lastHeard_(lastMessage_),
      switchWait_(executor) {}

asio::awaitable<RelayOutcome> Tunnel::Relay(common::RequestPayload request, std::chrono::milliseconds timeout,
                                            std::function<void()> released) {
  struct Released {
    std::function<void()> action;
    void operator()() {
      if (auto a = std::exchange(action, nullptr)) a();
    }
    ~Released() { (*this)(); }
  } bodyGone{std::move(released)};
  if (closed_) co_return RelayOutcome{};
  request.requestId = tunnelId_ + "-" + std::to_string(++nextRequest_);
  auto text = common::Encode(common::kTypeRequest, request);
  if (!text.Ok()) co_return RelayOutcome{};
  const std::string id = request.requestId;
  // The body now lives in the encoded text; the copy in the request is not needed any more.
  request = {};
  bodyGone();
  if (queuedBytes_ > 0 && queuedBytes_ + text->size() > queueLimit_) co_return QueueFull(id);

  auto pending = std::make_shared<Pending>(executor_);
  pending->timer.expires_after(timeout);
  pending_.emplace(id, pending);
  const Outgoing item = std::make_shared<const std::string>(std::move(text).value());
  Push(item);
  // Runs however this frame ends, including its destruction while suspended.
  struct Forget {
    Tunnel& tunnel;
    const std::string& id;
    const Outgoing& item;
    ~Forget() {
      tunnel.pending_.erase(id);
      tunnel.DropQueued(item);
    }
  } forget{*this, id, item};

  co_await pending->timer.async_wait(kAwait);
  // deliver() and Close() fill the outcome before cancelling the timer, so an outcome that
  // raced the expiry still wins.
  if (pending->outcome) co_return std::move(*pending->outcome);
  co_return RelayOutcome{RelayStatus::kTimedOut, {}};
}

asio::awaitable<bool> Tunnel::Probe(std::chrono::milliseconds timeout) {
  if (closed_) co_return false;
  const Clock::time_point start = Clock::now();
  // Ahead of queued data: a holder busy receiving must still be asked at once.
  outgoing_.push_front(nullptr);
  outgoingReady_.cancel();
  asio::steady_timer poll(executor_);
  while (!closed_ && lastHeard_ <= start) {
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left <= std::chrono::milliseconds::zero()) break;
    poll.expires_after(std::min(left, kProbePoll));
    co_await poll.async_wait(kAwait);
  }
  co_return !closed_ && lastHeard_ > start;
}

asio::awaitable<void> Tunnel::WatchSilence(std::chrono::milliseconds limit) {
  while (!closed_) {
    Clock::time_point deadline = lastMessage_ + limit;
    if (writeStartedAt_) deadline = std::min(deadline, *writeStartedAt_ + limit);
    if (Clock::now() >= deadline) {
      Close();
      break;
    }
    silenceTimer_.expires_at(deadline);
    co_await silenceTimer_.async_wait(kAwait);
  }
}

void Tunnel::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p->outcome = RelayOutcome{RelayStatus::kTunnelGone, {}};
    p->timer.cancel();
  }
  outgoing_.clear();
  queuedBytes_ = 0;
  if (streams_) streams_->Close();
  outgoingReady_.cancel();
  silenceTimer_.cancel();
  switchWait_.cancel();
  // With last words to send, the writer (woken above) closes the connection after them.
  if (lastWords_.empty()) Shut();
}

void Tunnel::Shut() {
  if (auto closer = std::move(closer_)) closer();
}

void Tunnel::FailStreams() {
  // The output is taken before Close, after which the session gives none. A writer in the middle
  // of a message could not send it next, so then the connection just closes.
  if (!writeStartedAt_)
    if (support::Result<std::string> out = streams_->TakeOutput(); out.Ok()) lastWords_ = std::move(out).value();
  Close();
}

void Tunnel::OnMessage(std::string_view text) {
  lastMessage_ = lastHeard_ = Clock::now();
  common::Decoded decoded = common::Decode(text);
  if (decoded.message.type != common::kTypeResponse) return;  // "ping" and the unknown only count as life
  common::ResponsePayload response;
  if (const support::Error err = common::DecodePayload(decoded.message.payload, response)) {
    // An answer that cannot be read whole still ends its request, as a failure, rather than
    // leaving the caller to wait for the time-out.
    response.statusCode = 0;
  }
  Deliver(std::move(response));
}

void Tunnel::OnControlFrame() { lastHeard_ = Clock::now(); }

void Tunnel::Deliver(common::ResponsePayload response) {
  const auto it = pending_.find(response.requestId);
  if (it == pending_.end()) return;  // timed out already, or never asked
  std::shared_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  p->outcome = RelayOutcome{RelayStatus::kAnswered, std::move(response)};
  p->timer.cancel();
}

std::optional<Outgoing> Tunnel::PopOutgoing() {
  if (outgoing_.empty()) return std::nullopt;
  Outgoing item = std::move(outgoing_.front());
  outgoing_.pop_front();
  queuedBytes_ -= ItemBytes(item);
  return item;
}

void Tunnel::DropQueued(const Outgoing& item) {
  const auto it = std::find(outgoing_.begin(), outgoing_.end(), item);
  if (it == outgoing_.end()) return;  // being written, or written already
  queuedBytes_ -= ItemBytes(item);
  outgoing_.erase(it);
}

asio::awaitable<void> Tunnel::WaitOutgoing() {
  if (!outgoing_.empty() || closed_ || std::exchange(streamOutput_, false)) co_return;
  co_await outgoingReady_.async_wait(kAwait);
  streamOutput_ = false;
}

void Tunnel::AwaitSwitchUntil(Clock::time_point deadline) {
  awaitingSwitch_ = true;
  switchWait_.expires_at(deadline);
}

asio::awaitable<void> Tunnel::WaitForSwitch() {
  if (!awaitingSwitch_ || streams_ || closed_ || Clock::now() >= switchWait_.expiry()) co_return;
  co_await switchWait_.async_wait(kAwait);
}

support::Error Tunnel::StartStreams() {
  if (streams_) return support::Error();
  switchWait_.cancel();
  streams_ = std::make_shared<TunnelStreams>(executor_, [this] {
    streamOutput_ = true;
    outgoingReady_.cancel();
  }, budget_);
  return streams_->Start();
}

void Tunnel::OnBinary(std::string_view bytes) {
  lastMessage_ = lastHeard_ = Clock::now();
  if (closed_) return;
  support::Error err = streams_ ? support::Error() : StartStreams();
  if (!err) err = streams_->Receive(bytes);
  if (err) Close();
  else if (streams_->Failed()) FailStreams();
}

std::string Tunnel::TakeStreamOutput() {
  if (!streams_ || closed_) return {};
  support::Result<std::string> out = streams_->TakeOutput();
  if (!out) {
    Close();
    return {};
  }
  return std::move(out).value();
}

void Tunnel::Push(Outgoing item) {
  if (closed_) return;
  queuedBytes_ += ItemBytes(item);
  outgoing_.push_back(std::move(item));
  outgoingReady_.cancel();
}

}  // namespace relay
