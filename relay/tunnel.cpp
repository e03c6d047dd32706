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
  return RelayOutcome{RelayStatus::kAnswered, std::move(r), {}};
}
}  // namespace

// What the reader of a large message tells the tunnel: the request it answers, then the answer
// as it arrives.
class Tunnel::AnswerSink : public common::ResponseSink {
 public:
  explicit AnswerSink(Tunnel& tunnel) : tunnel_(tunnel) {}

  bool OnRequestId(std::string_view id) override {
    id_ = std::string(id);
    return tunnel_.pending_.contains(id_);
  }
  bool OnHead(std::int64_t status, common::Headers headers, bool bodyNull) override {
    answer_ = std::make_shared<JsonAnswer>(tunnel_.executor_, tunnel_.Reserve());
    answer_->status = status;
    answer_->headers = std::move(headers);
    if (bodyNull) answer_->wholeLength = 0;
    // The request may have stopped waiting since its id was read.
    if (!tunnel_.Answer(id_, answer_)) {
      answer_.reset();
      return false;
    }
    return true;
  }
  bool OnBody(std::string_view bytes) override { return answer_->Push(bytes); }
  void OnEnd(bool whole, std::string_view) override {
    if (answer_) {
      if (whole) answer_->body.Finish();
      else answer_->body.Abort("the tunnel's answer broke off");
      answer_.reset();
      return;
    }
    // Failed before its head: the request ends as a failure rather than waiting for its time-out.
    auto failed = std::make_shared<JsonAnswer>(tunnel_.executor_, MemoryBudget::Reservation());
    tunnel_.Answer(id_, std::move(failed));
  }
  const std::shared_ptr<JsonAnswer>& Current() const noexcept { return answer_; }
  // The tunnel closed: an answer in progress is cut short.
  void Abort() {
    if (answer_) answer_->body.Abort("the tunnel closed");
    answer_.reset();
  }

 private:
  Tunnel& tunnel_;
  std::string id_;
  std::shared_ptr<JsonAnswer> answer_;
};

Tunnel::Tunnel(asio::any_io_executor executor, std::string tunnelId)
    : executor_(executor),
      tunnelId_(std::move(tunnelId)),
      outgoingReady_(executor, asio::steady_timer::time_point::max()),
      silenceTimer_(executor),
      lastMessage_(Clock::now()),
      lastHeard_(lastMessage_),
      switchWait_(executor) {}

Tunnel::~Tunnel() = default;

MemoryBudget::Reservation Tunnel::Reserve() { return memory_ ? memory_->Open() : MemoryBudget::Reservation(); }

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
  // Its part of the budget goes before the text takes its own, so that a lone large request is
  // never refused for being counted twice.
  request = {};
  bodyGone();
  if (queuedBytes_ > 0 && queuedBytes_ + text->size() > queueLimit_) co_return QueueFull(id);
  MemoryBudget::Reservation held = Reserve();
  if (!held.GrowTo(text->size())) co_return QueueFull(id);

  auto pending = std::make_shared<Pending>(executor_);
  pending->timer.expires_after(timeout);
  pending_.emplace(id, pending);
  // The text and its part of the budget live as long as the queue or the writer holds them;
  // this frame keeps only a weak reference, to take the text back out of the queue.
  struct Queued {
    MemoryBudget::Reservation held;
    std::string text;
  };
  std::weak_ptr<const std::string> queued;
  {
    auto owner = std::make_shared<Queued>(Queued{std::move(held), std::move(text).value()});
    Outgoing item(owner, &owner->text);
    queued = item;
    Push(std::move(item));
  }
  // Runs however this frame ends, including its destruction while suspended.
  struct Forget {
    Tunnel& tunnel;
    const std::string& id;
    const std::weak_ptr<const std::string>& item;
    ~Forget() {
      tunnel.pending_.erase(id);
      tunnel.DropQueued(item);
    }
  } forget{*this, id, queued};

  co_await pending->timer.async_wait(kAwait);
  // deliver() and Close() fill the outcome before cancelling the timer, so an outcome that
  // raced the expiry still wins.
  if (pending->outcome) co_return std::move(*pending->outcome);
  co_return RelayOutcome{RelayStatus::kTimedOut, {}, {}};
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
    p->outcome = RelayOutcome{RelayStatus::kTunnelGone, {}, {}};
    p->timer.cancel();
  }
  if (sink_) sink_->Abort();
  reader_.reset();
  sink_.reset();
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

void Tunnel::OnMessagePiece(std::string_view piece) {
  lastMessage_ = lastHeard_ = Clock::now();
  if (closed_) return;
  if (!reader_) {
    sink_ = std::make_unique<AnswerSink>(*this);
    reader_ = std::make_unique<common::ResponseStream>(*sink_);
  }
  reader_->Feed(piece);
}

asio::awaitable<void> Tunnel::PaceAnswer(std::chrono::milliseconds stallLimit) {
  const std::shared_ptr<JsonAnswer> answer = sink_ ? sink_->Current() : nullptr;
  if (!answer) co_return;
  support::BytePipe& body = answer->body;
  const auto open = [&] { return !closed_ && body.CurrentState() == support::BytePipe::State::kOpen; };
  if (!open() || body.Room() > 0) co_return;
  // Shared with the hook, which may outlive this frame.
  auto wake = std::make_shared<asio::steady_timer>(executor_);
  body.OnConsumed([wake](std::size_t) { wake->cancel(); });
  auto lastMoved = Clock::now();
  while (open() && body.Room() == 0) {
    const std::uint64_t before = body.Consumed();
    wake->expires_at(lastMoved + stallLimit);
    co_await wake->async_wait(kAwait);
    if (body.Consumed() != before) {
      lastMoved = Clock::now();
    } else if (Clock::now() >= lastMoved + stallLimit) {
      answer->Cut();
      break;
    }
  }
  body.OnConsumed(nullptr);
}

void Tunnel::EndMessage() {
  lastMessage_ = lastHeard_ = Clock::now();
  if (reader_) reader_->Finish();
  reader_.reset();
  sink_.reset();
}

void Tunnel::OnControlFrame() { lastHeard_ = Clock::now(); }

void Tunnel::Deliver(common::ResponsePayload response) {
  if (!pending_.contains(response.requestId)) return;  // timed out already, or never asked
  auto answer = std::make_shared<JsonAnswer>(executor_, Reserve());
  answer->status = response.statusCode;
  answer->headers = std::move(response.headers);
  // A small message: its body is all here, so its length is known.
  const std::string_view body = response.body ? std::string_view(*response.body) : std::string_view();
  answer->wholeLength = body.size();
  answer->Push(body);
  answer->body.Finish();
  Answer(response.requestId, std::move(answer));
}

bool Tunnel::Answer(const std::string& id, std::shared_ptr<JsonAnswer> answer) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  std::shared_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  p->outcome = RelayOutcome{RelayStatus::kAnswered, {}, std::move(answer)};
  p->timer.cancel();
  return true;
}

std::optional<Outgoing> Tunnel::PopOutgoing() {
  if (outgoing_.empty()) return std::nullopt;
  Outgoing item = std::move(outgoing_.front());
  outgoing_.pop_front();
  queuedBytes_ -= ItemBytes(item);
  return item;
}

void Tunnel::DropQueued(const std::weak_ptr<const std::string>& item) {
  // Gone means written (or the tunnel closed): nothing of it is queued.
  const Outgoing alive = item.lock();
  if (!alive) return;
  const auto it = std::find(outgoing_.begin(), outgoing_.end(), alive);
  if (it == outgoing_.end()) return;  // being written
  queuedBytes_ -= ItemBytes(alive);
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
  }, memory_);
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
