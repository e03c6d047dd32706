#pragma once
// The upstream of the throughput benchmarks: a keep-alive HTTP/1.1 server on 127.0.0.1 with a
// thread and loop of its own. Every request body is read and dropped; the answer is 200 with a
// body of `responseBytes` ('x'), or of `bigResponseBytes` when the path starts with "/big".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

struct UpstreamOptions {
  std::chrono::milliseconds delay{0};  // before each answer
  std::size_t responseBytes = 1024;
  std::size_t bigResponseBytes = 0;
  int cpu = 1;  // the CPU its thread is pinned to
};

class Upstream {
 public:
  explicit Upstream(UpstreamOptions options = {});
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::uint16_t Port() const;
  // Request body bytes received so far.
  std::size_t BodyBytesReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
