#include <nghttp2/nghttp2.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "client/local/connection.h"
#include "client/local/request_handling.h"

namespace client::local {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Output of several frames is gathered into one write up to this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Header names and values of one request may take this much in all.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// One request stream. Owned by the session's table from its first HEADERS frame until nghttp2
// closes it; the response body lives here, because nghttp2 reads it through a raw pointer
// until the stream closes.
struct H2Stream {
  explicit H2Stream(std::int32_t streamId) : id(streamId) {}

  std::int32_t id;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // pseudo-headers left out
  std::size_t headerBytes = 0;
  std::string body;
  bool dispatched = false;       // the handler has been started
  bool requestComplete = false;  // END_STREAM seen from the client
  bool closed = false;           // nghttp2 has closed the stream
  common::Body responseBody;
  std::size_t responseSent = 0;
};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// One HTTP/2 connection. Every member is touched only from the connection's coroutines on the
// one loop thread, so nothing is locked. The reader feeds nghttp2; the writer alone drains it
// and alone writes to the TLS stream; stream handlers submit answers and wake the writer.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<TlsStream> stream, ConnectionContext context)
      : stream_(std::move(stream)), context_(std::move(context)), waker_(stream_->get_executor()) {}

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  static asio::awaitable<void> run(std::shared_ptr<Http2Session> self) {
    if (!self->start()) {
      self->close();
      co_return;
    }
    asio::co_spawn(self->stream_->get_executor(), writeLoop(self), asio::detached);
    co_await readLoop(self);
  }

 private:
  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Http2Session> self) {
    std::vector<std::uint8_t> buffer(kReadChunk);
    error_code ec;
    while (!self->closed_) {
      const std::size_t n = co_await self->stream_->async_read_some(asio::buffer(buffer),
                                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->close();
        co_return;
      }
      if (nghttp2_session_mem_recv(self->session_, buffer.data(), n) < 0) {
        // nghttp2 may have queued a GOAWAY: the writer sends what is left, then closes.
        self->readFailed_ = true;
        self->wake();
        co_return;
      }
      self->wake();
    }
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<Http2Session> self) {
    std::string out;
    error_code ec;
    while (!self->closed_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        // The buffer nghttp2 returns is valid only until its next call: copy it out at once.
        const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->close();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= kWriteBatch) break;
      }
      if (!out.empty()) {
        co_await asio::async_write(*self->stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          self->close();
          co_return;
        }
        continue;
      }
      if (self->readFailed_ ||
          (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0)) {
        self->close();
        co_return;
      }
      // An idle connection gives back the room a large answer needed.
      if (out.capacity() > kReadChunk) std::string().swap(out);
      self->waker_.expires_at(asio::steady_timer::time_point::max());
      co_await self->waker_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> handleStream(std::shared_ptr<Http2Session> self, std::shared_ptr<H2Stream> stream) {
    IncomingRequest request;
    request.method = stream->method;
    request.target = stream->path;
    std::string cookies;
    for (const auto& [name, value] : stream->headers) {
      // HTTP/2 may split Cookie into several fields; an HTTP/1.1 upstream needs them as one.
      if (name == "cookie") {
        if (!cookies.empty()) cookies += "; ";
        cookies += value;
        continue;
      }
      addHeader(request.headers, name, value);
    }
    if (!cookies.empty()) addHeader(request.headers, "Cookie", cookies);
    request.body = std::move(stream->body);
    request.remote = self->context_.remote;
    const bool isHead = request.method == "HEAD";

    const Reply reply = co_await handleRequest(*self->context_.proxy, std::move(request));
    if (stream->closed || self->closed_) co_return;
    self->submitReply(*stream, reply, isHead);
    self->wake();
  }

  void submitReply(H2Stream& stream, const Reply& reply, bool isHead) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(reply.fields.size() + 3);
    fields.emplace_back(":status", std::to_string(reply.status));
    bool hasDate = false;
    for (const auto& [name, value] : reply.fields) {
      fields.emplace_back(lowerCase(name), value);
      hasDate = hasDate || name == "Date";
    }
    if (!hasDate) fields.emplace_back("date", httpDate());
    if (!reply.contentLength.empty()) fields.emplace_back("content-length", reply.contentLength);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(makeNv(name, value));

    nghttp2_data_provider provider{};
    nghttp2_data_provider* body = nullptr;
    if (!isHead && !reply.body->empty()) {
      stream.responseBody = reply.body;
      stream.responseSent = 0;
      provider.source.ptr = &stream;
      provider.read_callback = readBody;
      body = &provider;
    }
    (void)nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), body);
  }

  void dispatch(const std::shared_ptr<H2Stream>& stream) {
    stream->dispatched = true;
    asio::co_spawn(stream_->get_executor(), handleStream(shared_from_this(), stream), asio::detached);
  }

  std::shared_ptr<H2Stream> find(std::int32_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void wake() { waker_.cancel(); }

  void close() {
    if (closed_) return;
    closed_ = true;
    waker_.cancel();
    error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

  static Http2Session& of(void* userData) { return *static_cast<Http2Session*>(userData); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(userData).streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id);
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    const std::shared_ptr<H2Stream> stream = of(userData).find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->headerBytes += nameLength + valueLength;
    if (stream->headerBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    if (n.starts_with(":")) {
      if (n == ":method") stream->method = v;
      else if (n == ":path") stream->path = v;
      return 0;
    }
    stream->headers.emplace_back(n, v);
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                         void* userData) {
    Http2Session& self = of(userData);
    const std::shared_ptr<H2Stream> stream = self.find(streamId);
    if (!stream || stream->dispatched) return 0;  // past the cut: dropped
    const std::size_t kept = std::min(length, kMaxRequestBody - stream->body.size());
    stream->body.append(reinterpret_cast<const char*>(data), kept);
    // At the cut nothing more is needed from the client: answer now.
    if (stream->body.size() == kMaxRequestBody) self.dispatch(stream);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Http2Session& self = of(userData);
    const std::shared_ptr<H2Stream> stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->requestComplete = true;
    if (!stream->dispatched) self.dispatch(stream);
    return 0;
  }

  // Once the answer is complete, a client still sending a body is told to stop.
  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    const std::shared_ptr<H2Stream> stream = of(userData).find(frame->hd.stream_id);
    if (stream && !stream->requestComplete) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
    Http2Session& self = of(userData);
    const auto it = self.streams_.find(streamId);
    if (it != self.streams_.end()) {
      it->second->closed = true;
      self.streams_.erase(it);
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    H2Stream& stream = *static_cast<H2Stream*>(source->ptr);
    const std::string& body = *stream.responseBody;
    const std::size_t n = std::min(length, body.size() - stream.responseSent);
    std::memcpy(buffer, body.data() + stream.responseSent, n);
    stream.responseSent += n;
    if (stream.responseSent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::shared_ptr<TlsStream> stream_;
  ConnectionContext context_;
  asio::steady_timer waker_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool closed_ = false;
  bool readFailed_ = false;
};

}  // namespace

asio::awaitable<void> serveHttp2(std::shared_ptr<TlsStream> stream, ConnectionContext context) {
  auto session = std::make_shared<Http2Session>(std::move(stream), std::move(context));
  co_await Http2Session::run(std::move(session));
}

}  // namespace client::local
