#pragma once
// Streaming gzip decoding of a response body as it arrives.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace client::forwarder {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what `input` decodes to onto `out`, never letting `out` grow beyond `limit` bytes.
  // Returns false when the data is not valid gzip; `out` keeps what was decoded before that.
  // Bytes after the end of the gzip stream are ignored.
  bool Feed(std::string_view input, std::string& out, std::size_t limit);
  // The gzip stream has reached its end; a body that ends before that was cut short.
  bool Complete() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace client::forwarder
