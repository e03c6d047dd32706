// GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete; the pairing is
// correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/byte_pipe.h"

#include <algorithm>
#include <cstring>

#include "support/completion_tokens.h"

namespace support {

namespace asio = boost::asio;

namespace {

// Sleeps until the timer is cancelled by the other side; the caller re-checks its condition.
asio::awaitable<void> SleepOn(asio::steady_timer& timer) {
  // A timer that never expires serves as a condition variable: cancel() wakes the sleeper. No
  // wake-up is lost between the caller's check and this wait, because both sides share one
  // executor.
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(kAwait);
}

}  // namespace

BytePipe::BytePipe(const asio::any_io_executor& executor, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), readerWake_(executor), writerWake_(executor) {}

asio::awaitable<bool> BytePipe::Write(std::string_view bytes) {
  while (state_ == State::kOpen && buffered_ >= capacity_) co_await SleepOn(writerWake_);
  // The whole write goes in once there is any room, so the buffer can exceed its capacity by part
  // of one write: with capacity 10 and 9 buffered, 5 more bytes make 14.
  co_return Push(bytes);
}

bool BytePipe::Push(std::string_view bytes) {
  if (state_ != State::kOpen) return false;
  // Empty chunks are never queued, so chunks_ is empty exactly when buffered_ is 0, and Read may
  // take front() after checking only the count.
  if (bytes.empty()) return true;
  chunks_.emplace_back(bytes);
  buffered_ += bytes.size();
  NotifyReadable();
  return true;
}

void BytePipe::Finish() { end(State::kFinished); }

void BytePipe::Abort(std::string reason) {
  // Checked before the reason is stored, so an abort after the end cannot leave a reason on a
  // finished pipe.
  if (state_ != State::kOpen) return;
  reason_ = std::move(reason);
  end(State::kAborted);
}

void BytePipe::Cancel() {
  // Unlike end(), this also overrides a finished or aborted state; only a repeated cancel is
  // ignored, which keeps the callback to one call.
  if (state_ == State::kCancelled) return;
  chunks_.clear();
  frontOffset_ = 0;
  buffered_ = 0;
  state_ = State::kCancelled;
  writerWake_.cancel();
  readerWake_.cancel();
  if (auto callback = std::move(onCancelled_)) callback();
}

void BytePipe::end(State state) {
  if (state_ != State::kOpen) return;
  state_ = state;
  // A waiting Write wakes, sees the pipe is no longer open and returns false. Buffered bytes stay
  // readable.
  writerWake_.cancel();
  NotifyReadable();
}

void BytePipe::NotifyReadable() {
  readerWake_.cancel();
  if (onReadable_) onReadable_();
}

void BytePipe::Took(std::size_t n) {
  buffered_ -= n;
  consumed_ += n;
  if (buffered_ < capacity_) writerWake_.cancel();
  if (onConsumed_ && n > 0) onConsumed_(n);
}

asio::awaitable<std::string> BytePipe::Read(std::size_t max) {
  while (buffered_ == 0 && state_ == State::kOpen) co_await SleepOn(readerWake_);
  if (buffered_ == 0 || max == 0) co_return std::string();
  std::string& front = chunks_.front();
  std::string out;
  // An untouched chunk that fits is moved out without copying. Otherwise part is copied: a 10-byte
  // chunk read with max 4 yields 4, 4 and 2 bytes. One Read never joins chunks.
  if (frontOffset_ == 0 && front.size() <= max) {
    out = std::move(front);
    chunks_.pop_front();
  } else {
    const std::size_t n = std::min(max, front.size() - frontOffset_);
    out.assign(front, frontOffset_, n);
    frontOffset_ += n;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  Took(out.size());
  co_return out;
}

std::size_t BytePipe::TryRead(char* out, std::size_t size) {
  std::size_t copied = 0;
  // Unlike Read, this crosses chunks: with "abc" and "defg" queued, size 5 copies "abcde" and
  // leaves frontOffset_ at 2.
  while (copied < size && !chunks_.empty()) {
    std::string& front = chunks_.front();
    const std::size_t n = std::min(size - copied, front.size() - frontOffset_);
    std::memcpy(out + copied, front.data() + frontOffset_, n);
    copied += n;
    frontOffset_ += n;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  Took(copied);
  return copied;
}

}  // namespace support
