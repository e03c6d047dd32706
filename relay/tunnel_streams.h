#pragma once
// The multiplexed side of a tunnel: one HTTP/2 connection whose bytes travel in the WebSocket's
// binary messages, the relay its client and the tunnel's program its server. Each public request
// is one stream: its body flows to the tunnel as the visitor sends it and the answer flows back
// as it comes, each direction held to a window per stream, so neither side holds a body whole
// and a visitor that stops reading stops only its own stream.
//
// Everything runs on the relay's loop; nothing is locked. The tunnel's one writer pulls the
// output (TakeOutput) whenever the connection is free; the reader pushes what arrives (Receive).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/memory_budget.h"
#include "support/byte_pipe.h"
#include "support/error.h"
#include "support/held_bytes.h"

struct nghttp2_session;

namespace relay {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One relayed exchange: shared by the connection's table (until the stream closes) and the
// visitor's coroutine.
class TunnelStream {
 public:
  explicit TunnelStream(const boost::asio::any_io_executor& executor, std::size_t window);

  // Waits for the final response head; false when the stream ended first (the tunnel went away,
  // either side reset it).
  boost::asio::awaitable<bool> WaitHead();
  int Status() const noexcept { return status_; }
  // The response's header fields, names lower case, pseudo-headers left out.
  const HeaderList& Fields() const noexcept { return fields_; }
  // The response body: finished at the stream's clean end, aborted when it ends any other way.
  support::BytePipe& Body() noexcept { return *body_; }
  // The stream ended with the whole answer. The request body may have been cut short: nobody
  // takes the rest of it, and the visitor's side reads and drops it.
  bool EndedWhole() const noexcept { return ended_ && endedWhole_; }

  // The visitor went away, or waited too long: the stream is reset and ends at the tunnel and at
  // its upstream. Idempotent.
  void Cancel();

 private:
  friend class TunnelStreams;
  void HeadArrived();
  void Ended(bool clean);

  std::int32_t id_ = -1;
  std::weak_ptr<class TunnelStreams> owner_;
  int status_ = 0;
  HeaderList fields_;
  std::size_t headerBytes_ = 0;
  bool headDone_ = false;
  bool ended_ = false;
  bool endedWhole_ = false;
  bool switched_ = false;  // an extended CONNECT: the request body is a byte stream of its own
  bool endSeen_ = false;  // END_STREAM from the tunnel
  boost::asio::steady_timer headReady_;
  std::shared_ptr<support::BytePipe> body_;
  std::shared_ptr<support::BytePipe> requestBody_;  // null: none
  // What the answer's pipe holds towards the tunnel-wide bound (see support::HeldBytes), and the
  // same bytes in the relay's memory budget.
  std::shared_ptr<support::HeldShare> held_;
  std::shared_ptr<MemoryBudget::Reservation> budgetShare_;
};

class TunnelStreams : public std::enable_shared_from_this<TunnelStreams> {
 public:
  // `wakeWriter` tells the tunnel's writer that output waits. The bytes of answers held for
  // visitors count in `budget` (null: counted nowhere); a stream whose next bytes do not fit is
  // reset.
  TunnelStreams(boost::asio::any_io_executor executor, std::function<void()> wakeWriter,
                std::shared_ptr<MemoryBudget> budget = nullptr);
  ~TunnelStreams();
  TunnelStreams(const TunnelStreams&) = delete;
  TunnelStreams& operator=(const TunnelStreams&) = delete;

  // The connection preface and settings; an error leaves the session unusable.
  support::Error Start();

  // Bytes of a binary message, in any pieces. An error: the tunnel broke the protocol, and the
  // connection must end.
  support::Error Receive(std::string_view bytes);

  // Whether the tunnel broke the protocol in a way that ends the whole connection (RFC 9113
  // §5.4.1): the GOAWAY that says so waits in the output, and the connection must close after
  // it. (Stream ids running out, after 2^30 requests, reads the same: that connection is of no
  // more use either.) A GOAWAY from the tunnel itself is no failure.
  bool Failed() const;

  // The output ready now, gathered up to a batch; empty when nothing waits. An error: the
  // session failed, and the connection must end.
  support::Result<std::string> TakeOutput();

  // Sends a request: `head` holds the pseudo-headers first, then the fields (names lower case).
  // `requestBody` (null: no body) is read as the tunnel's window allows; the caller writes it
  // and ends it. Null when the session is closed or refuses the stream.
  std::shared_ptr<TunnelStream> Open(const HeaderList& head, std::shared_ptr<support::BytePipe> requestBody);

  // Every stream ends, aborted; nothing more is sent or received. Idempotent.
  void Close();

 private:
  friend class TunnelStream;
  void Reset(std::int32_t id);
  void Resume(std::int32_t id);
  void Consumed(std::int32_t id, std::size_t n);
  // Held bytes were taken or dropped: the connection's window may open again.
  void Released(std::size_t n);
  void GiveCredit();
  std::shared_ptr<TunnelStream> Find(std::int32_t id) const;

  // nghttp2's callbacks.
  struct Callbacks;
  friend struct Callbacks;

  boost::asio::any_io_executor executor_;
  std::function<void()> wakeWriter_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<TunnelStream>> streams_;
  support::HeldBytes held_;
  std::shared_ptr<MemoryBudget> budget_;
  bool closed_ = false;
  bool goawayReceived_ = false;
};

}  // namespace relay
