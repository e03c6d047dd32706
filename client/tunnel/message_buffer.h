#pragma once
// The read buffer of a connection: one contiguous block that grows with realloc. A message of
// tens of megabytes arrives in many small reads; a buffer that grows by allocating a new block
// and copying leaves every outgrown block behind as touched memory (about as much again as the
// message), while realloc extends the block where it lies whenever the heap allows.
//
// Meets Beast's DynamicBuffer (v1) requirements.

#include <cstddef>

#include <boost/asio/buffer.hpp>

namespace client::tunnel {

class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(std::size_t maxSize) : max_(maxSize) {}
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  std::size_t size() const noexcept { return end_ - begin_; }
  std::size_t max_size() const noexcept { return max_; }
  std::size_t capacity() const noexcept { return capacity_; }

  const_buffers_type data() const noexcept { return {data_ + begin_, size()}; }
  mutable_buffers_type data() noexcept { return {data_ + begin_, size()}; }

  // Space for n more bytes after the readable ones; throws std::length_error beyond max_size
  // and std::bad_alloc when memory runs out, as Beast expects of a dynamic buffer.
  mutable_buffers_type prepare(std::size_t n);
  void commit(std::size_t n) noexcept;
  void consume(std::size_t n) noexcept;

  // Empties the buffer; gives the block back when it is larger than `keep` bytes.
  void Clear(std::size_t keep) noexcept;

 private:
  char* data_ = nullptr;
  std::size_t begin_ = 0;      // first readable byte
  std::size_t end_ = 0;        // one past the last readable byte
  std::size_t prepared_ = 0;   // bytes handed out by the last prepare
  std::size_t capacity_ = 0;
  std::size_t max_;
};

}  // namespace client::tunnel
