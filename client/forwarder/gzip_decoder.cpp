/*
 * Inflates a gzip stream piece by piece, appending the plain bytes to a string the caller passes
 * to each call. The zlib state lives on between Feed calls, so input may be split at any byte. A
 * data error is sticky: every later Feed returns false at once.
 */
#include "client/forwarder/gzip_decoder.h"

#include <algorithm>

#include <zlib.h>

namespace client::forwarder {

struct GzipDecoder::State {
  z_stream stream{};
  bool ready = false;
  bool finished = false;
  bool failed = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: gzip framing only.
  state_->ready = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->stream);
}

bool GzipDecoder::Feed(std::string_view input, std::string& out, std::size_t limit) {
  if (!state_->ready || state_->failed) return false;
  if (state_->finished) return true;
  z_stream& zs = state_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  char chunk[16384];
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // With limit 20000 and out empty, a full first chunk adds 16384 bytes and the second at most
    // 3616. Hitting limit still returns true, so callers must check out.size().
    out.append(chunk, std::min(produced, limit - out.size()));
    if (rc == Z_STREAM_END) {
      state_->finished = true;
      return true;
    }
    // Not fatal: it follows when the previous pass used up the input while exactly filling chunk.
    if (rc == Z_BUF_ERROR) break;  // no progress possible until more input arrives
    if (rc != Z_OK) {
      state_->failed = true;
      return false;
    }
    // A partly filled output buffer means zlib holds nothing more for the input it has.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  return true;
}

bool GzipDecoder::Complete() const { return state_->finished; }

}  // namespace client::forwarder
