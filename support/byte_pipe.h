#pragma once
// A bounded byte channel between one producer and one consumer on the same loop thread: a
// request body on its way to the upstream, or a response body on its way to the client. The
// producer waits while `capacity` bytes are buffered, so a fast side never makes the other
// side's memory grow; the consumer waits until bytes arrive or the pipe ends. Nothing is
// locked: both sides must run on the one executor the pipe was made with.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace support {

class BytePipe {
 public:
  enum class State {
    kOpen,      // more bytes may come
    kFinished,  // the producer ended the body cleanly
    kAborted,   // the producer failed: the body is incomplete and must not pass as complete
    kCancelled  // the consumer went away: buffered bytes are dropped, writes fail
  };

  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  explicit BytePipe(const boost::asio::any_io_executor& executor, std::size_t capacity = kDefaultCapacity);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Producer. Write waits while the buffer is full and returns false, keeping nothing, once the
  // pipe is no longer open. Push never waits: for producers bounded by other means (HTTP/2 flow
  // control windows). Finish and Abort end the pipe; the first end wins.
  boost::asio::awaitable<bool> Write(std::string_view bytes);
  bool Push(std::string_view bytes);
  void Finish();
  void Abort(std::string reason);

  // Consumer. Read waits for bytes and returns up to `max` of them; an empty result means the
  // pipe has ended and nothing is buffered (state() says how). TryRead never waits: it copies up
  // to `size` bytes out and returns how many. Cancel tells the producer nobody reads any more.
  boost::asio::awaitable<std::string> Read(std::size_t max = SIZE_MAX);
  std::size_t TryRead(char* out, std::size_t size);
  void Cancel();

  State CurrentState() const noexcept { return state_; }
  const std::string& AbortReason() const noexcept { return reason_; }
  std::size_t Buffered() const noexcept { return buffered_; }
  // What Write may add before it has to wait.
  std::size_t Room() const noexcept { return buffered_ < capacity_ ? capacity_ - buffered_ : 0; }
  // Bytes the consumer has taken out so far.
  std::uint64_t Consumed() const noexcept { return consumed_; }
  // Ended (any way) with nothing left to read.
  bool Drained() const noexcept { return state_ != State::kOpen && buffered_ == 0; }

  // For a consumer that cannot wait (an HTTP/2 data source), after TryRead took `taken` bytes:
  // send them; send them as the body's end; wait for the readable hook (nothing taken); or fail,
  // since a body cut short must never be sent as if whole.
  enum class Next { kSend, kSendLast, kWait, kFail };
  Next AfterTryRead(std::size_t taken) const noexcept {
    if (buffered_ > 0) return Next::kSend;
    switch (state_) {
      case State::kOpen:
        return taken > 0 ? Next::kSend : Next::kWait;
      case State::kFinished:
        return Next::kSendLast;
      case State::kAborted:
      case State::kCancelled:
        break;
    }
    return taken > 0 ? Next::kSend : Next::kFail;
  }

  // Called on the loop, without waiting, when bytes arrive or the pipe ends: lets a consumer
  // that cannot wait in a coroutine (an HTTP/2 data source) resume.
  void OnReadable(std::function<void()> callback) { onReadable_ = std::move(callback); }
  // Called with the count each time the consumer takes bytes out: lets a producer bounded by a
  // flow-control window open it again.
  void OnConsumed(std::function<void(std::size_t)> callback) { onConsumed_ = std::move(callback); }
  // Called once, on the loop, when the consumer cancels: lets a producer waiting on something
  // else (a silent upstream) stop at once.
  void OnCancelled(std::function<void()> callback) { onCancelled_ = std::move(callback); }

 private:
  void end(State state);
  void Took(std::size_t n);
  void NotifyReadable();

  std::size_t capacity_;
  std::deque<std::string> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already taken
  std::size_t buffered_ = 0;
  std::uint64_t consumed_ = 0;
  State state_ = State::kOpen;
  std::string reason_;
  boost::asio::steady_timer readerWake_;
  boost::asio::steady_timer writerWake_;
  std::function<void()> onReadable_;
  std::function<void(std::size_t)> onConsumed_;
  std::function<void()> onCancelled_;
};

}  // namespace support
