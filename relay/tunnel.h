#pragma once
// One registered tunnel as the rest of the relay sees it: a queue of outgoing messages that the
// connection's writer drains, the requests waiting for their "response", and the liveness
// bookkeeping behind the silence rule and the probe of a contested subdomain.
//
// Everything here runs on the tunnel's own event loop (the one its connection arrived on); other
// loops only read what is fixed before registration (Executor, the peer, the token) and ask
// Open(). A visitor on another loop hands its exchange over to Executor() first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/messages.h"
#include "common/response_stream.h"
#include "relay/json_answer.h"
#include "relay/memory_budget.h"
#include "relay/tunnel_streams.h"

namespace relay {

enum class RelayStatus { kAnswered, kTimedOut, kTunnelGone };

struct RelayOutcome {
  RelayOutcome() = default;
  explicit RelayOutcome(RelayStatus s, common::ResponsePayload r = {}, std::shared_ptr<JsonAnswer> a = {})
      : status(s), response(std::move(r)), answer(std::move(a)) {}

  RelayStatus status = RelayStatus::kTunnelGone;
  // An answer the relay makes itself (a full queue), when answered without `answer`.
  common::ResponsePayload response;
  // The tunnel's answer: its head, with the body still arriving.
  std::shared_ptr<JsonAnswer> answer;
};

// One item of the outgoing queue: a whole text message, or (null) a WebSocket ping frame. A
// message owns its part of the relay's memory budget, given back when the writer drops it.
using Outgoing = std::shared_ptr<const std::string>;

class Tunnel {
 public:
  using Clock = std::chrono::steady_clock;

  Tunnel(boost::asio::any_io_executor executor, std::string tunnelId);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The loop the tunnel lives on; every call below but the accessors runs there.
  const boost::asio::any_io_executor& Executor() const noexcept { return executor_; }
  const std::string& TunnelId() const noexcept { return tunnelId_; }
  const std::string& Subdomain() const noexcept { return subdomain_; }
  void SetSubdomain(std::string name) { subdomain_ = std::move(name); }
  // Safe from any loop; a tunnel seen open may be closing meanwhile.
  bool Open() const noexcept { return !closed_.load(std::memory_order_acquire); }
  // Who is at the other end, for the log: remote address and token fingerprint.
  void SetPeer(std::string remoteIp, std::string tokenFingerprint) {
    remoteIp_ = std::move(remoteIp);
    tokenFingerprint_ = std::move(tokenFingerprint);
  }
  // Which token registered it (TokenKey), for the per-token count.
  void SetTokenKey(std::string key) { tokenKey_ = std::move(key); }
  const std::string& TokenKey() const noexcept { return tokenKey_; }
  const std::string& RemoteIp() const noexcept { return remoteIp_; }
  const std::string& TokenFingerprint() const noexcept { return tokenFingerprint_; }

  // The action that closes the network connection; called once, by Close.
  void SetCloser(std::function<void()> closer) { closer_ = std::move(closer); }

  // The most bytes of messages that may wait in the outgoing queue. An empty queue takes one
  // message of any size, so a single large body is never refused for its size alone.
  void SetQueueLimit(std::uint64_t bytes) { queueLimit_ = bytes; }
  // The relay-wide budget that queued messages and answers waiting for visitors count against;
  // without one (unit tests), nothing is counted.
  void SetMemory(std::shared_ptr<MemoryBudget> memory) { memory_ = std::move(memory); }
  std::uint64_t QueuedBytes() const noexcept { return queuedBytes_; }

  // Sends the request (its RequestID is assigned here) and waits for the head of the matching
  // "response", at most `timeout`; its body then arrives through the outcome's answer. Ends
  // early with tunnelGone when the tunnel closes meanwhile. A full queue, or a message the
  // memory budget has no room for, answers 503 at once. However the wait ends (answer, time-out, close, or the caller
  // giving up), the request is forgotten and, while still queued, never sent. `released` runs
  // once the request's own copy of the body is gone (queued as a message, or refused).
  boost::asio::awaitable<RelayOutcome> Relay(common::RequestPayload request, std::chrono::milliseconds timeout,
                                             std::function<void()> released = {});

  // Whether the peer still answers: sends a ping frame, ahead of every queued message, and waits up to `timeout` for anything
  // from it (a pong or a message).
  boost::asio::awaitable<bool> Probe(std::chrono::milliseconds timeout);

  // Closes the connection once `limit` passes without a message (or part of one) from the
  // peer, or with one
  // message write stuck for that long (a peer that no longer reads). Ends when the tunnel
  // closes. The caller keeps the tunnel alive until it ends.
  boost::asio::awaitable<void> WatchSilence(std::chrono::milliseconds limit);

  // Closes the connection (once); every waiting request ends as tunnelGone.
  void Close();
  // For the writer once the tunnel has closed: the message a failed multiplexed connection ends
  // with (its GOAWAY), or nothing; the writer writes it and then calls Shut, which closes the
  // network connection if Close left that to it.
  std::string TakeLastWords() { return std::move(lastWords_); }
  void Shut();

  // For the connection's reader: a whole (small) data message and a control frame from the
  // peer.
  void OnMessage(std::string_view text);
  // A large message, which must be a "response", read in pieces as they arrive: the body goes
  // to its visitor as it is decoded. EndMessage when the message is done.
  void OnMessagePiece(std::string_view piece);
  void EndMessage();
  // For the reader, between pieces: waits while the answer being read has more waiting for its
  // visitor than its pipe holds, so a visitor that reads slowly sets the pace of the message (the
  // protocol carries one message at a time anyway). A visitor that takes nothing for
  // `stallLimit` has its answer cut, and the rest of the message is skipped.
  boost::asio::awaitable<void> PaceAnswer(std::chrono::milliseconds stallLimit);
  void OnControlFrame();
  // Part of a message arrived: the peer is alive, even in the middle of a long upload, so the
  // silence rule counts it as much as a whole message.
  void OnActivity() { lastMessage_ = lastHeard_ = Clock::now(); }

  // For the connection's writer: the next item, or nothing when the queue is empty.
  std::optional<Outgoing> PopOutgoing();
  // Waits until the queue has an item or the tunnel closes.
  boost::asio::awaitable<void> WaitOutgoing();
  void Push(Outgoing item);
  void WriteStarted() { writeStartedAt_ = Clock::now(); }
  void WriteDone() { writeStartedAt_.reset(); }

  std::size_t PendingCount() const noexcept { return pending_.size(); }

  // The multiplexed connection, once the client has switched to it (its first binary message);
  // null while the tunnel speaks only the JSON protocol. Made and started here.
  TunnelStreams* Streams() const noexcept { return streams_.get(); }
  support::Error StartStreams();
  // The offer went out: until `deadline`, a request the JSON protocol cannot carry may wait to
  // learn which protocol the client speaks (its first binary message is the switch), rather
  // than going out in JSON to a client that is about to switch.
  void AwaitSwitchUntil(Clock::time_point deadline);
  // Returns once the client has switched, the deadline has passed, or the tunnel has closed.
  boost::asio::awaitable<void> WaitForSwitch();
  // For the reader: part of a binary message; the tunnel closes if it breaks the protocol.
  void OnBinary(std::string_view bytes);
  // For the writer, when the queue is empty: the multiplexed connection's output, if any.
  std::string TakeStreamOutput();

 private:
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    std::optional<RelayOutcome> outcome;
  };

  class AnswerSink;
  void Deliver(common::ResponsePayload response);
  // The waiting request `id` gets its answer's head (or a failed answer); false when nobody
  // waits for it any more.
  bool Answer(const std::string& id, std::shared_ptr<JsonAnswer> answer);
  MemoryBudget::Reservation Reserve();
  // The multiplexed connection broke the protocol: the tunnel closes at once, with the GOAWAY
  // as its last words when the writer is free to send them.
  void FailStreams();
  // Removes `item` from the queue if the writer has not taken it yet.
  void DropQueued(const std::weak_ptr<const std::string>& item);

  boost::asio::any_io_executor executor_;
  std::string tunnelId_;
  std::string subdomain_;
  std::string remoteIp_;
  std::string tokenFingerprint_;
  std::string tokenKey_;
  std::atomic<bool> closed_{false};
  std::function<void()> closer_;
  std::uint64_t nextRequest_ = 0;

  std::deque<Outgoing> outgoing_;
  std::uint64_t queuedBytes_ = 0;
  std::uint64_t queueLimit_ = UINT64_MAX;
  // Expires never; cancelled to wake the writer.
  boost::asio::steady_timer outgoingReady_;
  boost::asio::steady_timer silenceTimer_;

  Clock::time_point lastMessage_;
  Clock::time_point lastHeard_;
  std::optional<Clock::time_point> writeStartedAt_;

  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<MemoryBudget> memory_;
  // The large message being read, and the answer it is streaming (if any).
  std::unique_ptr<AnswerSink> sink_;
  std::unique_ptr<common::ResponseStream> reader_;

  std::shared_ptr<TunnelStreams> streams_;
  // Written after the close by the writer, which then shuts the connection; see TakeLastWords.
  std::string lastWords_;
  // Output of the multiplexed connection waits; set when the writer may not be waiting yet.
  bool streamOutput_ = false;
  // Expires at the end of the wait for the switch; cancelled when it comes.
  boost::asio::steady_timer switchWait_;
  bool awaitingSwitch_ = false;
};

}  // namespace relay
