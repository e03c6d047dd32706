/*
 * Keeps the readable bytes between two offsets in one heap block. A writer calls prepare, fills
 * the returned space and then commits; consume moves the front offset, and a later prepare
 * reclaims the space left behind.
 */
#include "client/tunnel/message_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace client::tunnel {

MessageBuffer::~MessageBuffer() { std::free(data_); }

MessageBuffer::mutable_buffers_type MessageBuffer::prepare(std::size_t n) {
  const std::size_t used = size();
  if (n > max_ - used) throw std::length_error("message buffer overflow");
  // Sliding the unread bytes down can avoid growing: with capacity 4096, offsets 4000 and 4096 and
  // n = 1000, they become 0 and 96, and 1096 bytes fit.
  if (begin_ > 0 && end_ + n > capacity_) {
    std::memmove(data_, data_ + begin_, used);
    begin_ = 0;
    end_ = used;
  }
  if (end_ + n > capacity_) {
    // Doubling keeps the number of reallocations logarithmic; the untouched tail of the block
    // costs address space only.
    const std::size_t wanted = std::max(used + n, std::min(max_, std::max<std::size_t>(2 * capacity_, 4096)));
    char* grown = static_cast<char*>(std::realloc(data_, wanted));
    // A failed realloc leaves the old block valid, so data_ changes only after this check.
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;
  }
  prepared_ = n;
  return {data_ + end_, n};
}

void MessageBuffer::commit(std::size_t n) noexcept {
  end_ += std::min(n, prepared_);
  prepared_ = 0;
}

void MessageBuffer::consume(std::size_t n) noexcept {
  if (n >= size()) {
    begin_ = end_ = 0;
    return;
  }
  begin_ += n;
}

void MessageBuffer::Clear(std::size_t keep) noexcept {
  begin_ = end_ = prepared_ = 0;
  if (capacity_ > keep) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

}  // namespace client::tunnel
