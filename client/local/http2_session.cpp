#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdarg>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "client/local/http2_session.h"
#include "client/local/request_handling.h"
#include "common/base64.h"
#include "support/byte_pipe.h"
#include "support/early_answer.h"
#include "support/held_bytes.h"
#include "support/http_text.h"

namespace client::local {

namespace asio = boost::asio;
using boost::system::error_code;
using support::BytePipe;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Output of several frames is gathered into one write up to this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A relay's connection carries many streams at once: larger batches, fewer messages.
constexpr std::size_t kRelayedWriteBatch = 256 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 250;
// A relay's connection carries every visitor of the tunnel, event streams and WebSockets that
// stay open included: many more may be in flight at once than one browser opens.
constexpr std::uint32_t kMaxRelayedStreams = 4096;
// The most request body bytes one stream may have on their way to the upstream: the client's
// window reopens only as the upstream takes them.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::size_t kStreamReadAhead = 64 * 1024;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// The connection's window is given back as request bodies arrive while the bytes waiting for
// upstreams stay under this; past it, as upstreams take them. So a stalled upstream holds back
// only its own stream, and many together hold at most this and one window.
constexpr std::size_t kHeldPerConnection = 32 << 20;
// Header names and values of one request may take this much in all.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// One request stream. Owned by the session's table from its first HEADERS frame until nghttp2
// closes it; nghttp2 reads the response through a raw pointer to it until then.
struct H2Stream {
  explicit H2Stream(std::int32_t streamId) : id(streamId) {}

  std::int32_t id;
  std::string method;
  std::string path;
  std::string authority;
  std::string protocol;  // :protocol of an extended CONNECT
  std::vector<std::pair<std::string, std::string>> headers;  // pseudo-headers left out
  std::size_t headerBytes = 0;
  // The request body on its way to the upstream; null when HEADERS ended the request.
  std::shared_ptr<BytePipe> requestBody;
  // What the request body's pipe holds towards the connection-wide bound.
  std::shared_ptr<support::HeldShare> held;
  bool dispatched = false;       // the handler has been started
  bool requestComplete = false;  // END_STREAM seen from the client
  bool closed = false;           // nghttp2 has closed the stream
  bool expectsContinue = false;  // "Expect: 100-continue"
  std::uint64_t bodyKept = 0;    // request body bytes pushed into requestBody
  // Answered before the client ended its body: what still comes is dropped, with its flow
  // control credit given back, until the client ends the stream or the drain's bounds pass.
  std::optional<support::DrainDeadline> drain;
  std::unique_ptr<asio::steady_timer> drainTimer;
  // The response body: whole, or arriving through a pipe.
  common::Body responseBody;
  std::size_t responseSent = 0;
  std::shared_ptr<BytePipe> responseStream;
};

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::optional<std::uint64_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// A fresh Sec-WebSocket-Key: the HTTP/1.1 handshake towards the upstream needs one, and an
// HTTP/2 client sends none.
std::string NewWebSocketKey() {
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    // Only uniqueness matters to the upstream; the key guards nothing here.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(std::rand());
  }
  std::string key((nonce.size() + 2) / 3 * 4, '\0');
  common::detail::EncodeBase64To(nonce.data(), nonce.size(), key.data());
  return key;
}

// The last address in X-Forwarded-For: the one the nearest proxy saw.
std::string LastForwardedFor(const common::HeaderMap& headers) {
  const auto it = headers.find("X-Forwarded-For");
  if (it == headers.end() || !it->second || it->second->empty()) return {};
  const std::string_view line = it->second->back();
  const std::size_t comma = line.rfind(',');
  return std::string(support::TrimSpace(comma == std::string_view::npos ? line : line.substr(comma + 1)));
}

// Headers of the client's extended CONNECT that the upgrade request to the upstream sets itself.
bool IsHandshakeHeader(std::string_view lowerName) {
  return lowerName == "sec-websocket-key" || lowerName == "sec-websocket-version" || lowerName == "upgrade" ||
         lowerName == "connection" || lowerName == "content-length";
}

// One HTTP/2 connection. Every member is touched only from the connection's coroutines on the
// one loop thread, so nothing is locked. The reader feeds nghttp2; the writer alone drains it
// and alone writes to the TLS stream; stream handlers and pipe hooks submit work and wake the
// writer.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(asio::any_io_executor executor, std::shared_ptr<Http2Transport> transport, ConnectionContext context)
      : executor_(std::move(executor)),
        transport_(std::move(transport)),
        context_(std::move(context)),
        waker_(executor_) {}

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  static asio::awaitable<void> Run(std::shared_ptr<Http2Session> self) {
    if (!self->Start()) {
      self->Close();
      co_return;
    }
    asio::co_spawn(self->executor_, WriteLoop(self), asio::detached);
    co_await ReadLoop(self);
  }

 private:
  bool Start() {
    // A debug build of nghttp2 would print its trace on the console; this process never wants it.
    static const bool kQuietLibrary = (nghttp2_set_debug_vprintf_callback([](const char*, va_list) {}), true);
    (void)kQuietLibrary;
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Request bodies are acknowledged only as the upstream takes them: that is the back-pressure.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Through a tunnel every reset is the relay's word that a visitor left or broke its request,
    // however many visitors do so: nghttp2's guard against a client that floods resets (33 a
    // second after a burst of 1,000) would end the whole tunnel for them. The relay bounds its
    // visitors itself.
    if (context_.relayed) nghttp2_option_set_stream_reset_rate_limit(option, UINT64_MAX, UINT64_MAX);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, context_.relayed ? kMaxRelayedStreams : kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Http2Session> self) {
    while (!self->closed_) {
      const support::Result<std::string_view> bytes = co_await self->transport_->Read();
      if (!bytes) {
        self->Close();
        co_return;
      }
      if (self->closed_) co_return;
      if (nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                   bytes->size()) < 0) {
        // nghttp2 may have queued a GOAWAY: the writer sends what is left, then closes.
        self->readFailed_ = true;
        self->Wake();
        co_return;
      }
      self->Wake();
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Http2Session> self) {
    std::string out;
    error_code ec;
    while (!self->closed_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        // The buffer nghttp2 returns is valid only until its next call: copy it out at once.
        const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->Close();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= (self->context_.relayed ? kRelayedWriteBatch : kWriteBatch)) break;
      }
      if (!out.empty()) {
        if (support::Error failed = co_await self->transport_->Write(out)) {
          self->Close();
          co_return;
        }
        continue;
      }
      if (self->readFailed_ ||
          (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0)) {
        self->Close();
        co_return;
      }
      // An idle connection gives back the room a large answer needed.
      if (out.capacity() > kReadChunk) std::string().swap(out);
      self->waker_.expires_at(asio::steady_timer::time_point::max());
      co_await self->waker_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Whatever else is ready on the loop (other streams' answers) runs first and queues its
      // frames: they then leave in one write.
      co_await asio::post(self->executor_, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  bool IsWebSocket(const H2Stream& stream) const { return stream.method == "CONNECT" && stream.protocol == "websocket"; }

  IncomingRequest BuildRequest(H2Stream& stream) const {
    IncomingRequest request;
    const bool webSocket = IsWebSocket(stream);
    // An extended CONNECT becomes the HTTP/1.1 upgrade an upstream understands.
    request.method = webSocket ? "GET" : stream.method;
    request.target = stream.path;
    request.upgrade = webSocket;
    // Streams share the one connection to the client: each reads its answer at most one large
    // read ahead of what the connection sends, so hundreds in flight stay bounded. (Smaller
    // steps cost more than they save: with 8 KiB, 64 KiB answers at 640 streams in flight took
    // 40% less memory and 60% more time.)
    request.readAhead = kStreamReadAhead;
    std::string cookies;
    std::string hostHeader;
    std::string webSocketVersion;
    for (const auto& [name, value] : stream.headers) {
      // HTTP/2 may split Cookie into several fields; an HTTP/1.1 upstream needs them as one.
      if (name == "cookie") {
        if (!cookies.empty()) cookies += "; ";
        cookies += value;
        continue;
      }
      if (name == "host" && hostHeader.empty()) hostHeader = value;
      if (name == "content-length" && !request.bodyLength) request.bodyLength = ParseLength(value);
      if (webSocket && IsHandshakeHeader(name)) {
        if (name == "sec-websocket-version" && webSocketVersion.empty()) webSocketVersion = value;
        continue;
      }
      AddHeader(request.headers, name, value);
    }
    if (!cookies.empty()) AddHeader(request.headers, "Cookie", cookies);
    if (webSocket) {
      request.bodyLength.reset();
      AddHeader(request.headers, "Upgrade", "websocket");
      AddHeader(request.headers, "Sec-WebSocket-Key", NewWebSocketKey());
      AddHeader(request.headers, "Sec-WebSocket-Version", webSocketVersion.empty() ? "13" : webSocketVersion);
    }
    request.host = stream.authority.empty() ? hostHeader : stream.authority;
    request.body = stream.requestBody;
    request.remote = context_.remote;
    if (context_.relayed) {
      request.remote = LastForwardedFor(request.headers);
      request.scheme = forwarder::RelayedScheme(request.headers);
      request.redirectUncleanPath = false;
    }
    return request;
  }

  static asio::awaitable<void> HandleStream(std::shared_ptr<Http2Session> self, std::shared_ptr<H2Stream> stream) {
    IncomingRequest request = self->BuildRequest(*stream);
    const bool isHead = request.method == "HEAD";
    const bool webSocket = request.upgrade;

    Reply reply = co_await HandleRequest(*self->context_.proxy, std::move(request));
    if (stream->closed || self->closed_) {
      if (reply.stream) reply.stream->Cancel();
      co_return;
    }
    self->SubmitReply(stream, std::move(reply), isHead, webSocket);
    self->Wake();
  }

  void SubmitReply(const std::shared_ptr<H2Stream>& stream, Reply reply, bool isHead, bool webSocket) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(reply.fields.size() + 3);
    int status = reply.status;
    if (reply.upgraded) {
      // RFC 8441: the tunnel is open once the CONNECT is answered 2xx.
      status = 200;
    } else if (webSocket && status >= 200 && status < 300) {
      // Any other 2xx would tell the client the tunnel is open while the upstream never switched.
      if (reply.stream) reply.stream->Cancel();
      reply = Reply{};
      reply.status = 502;
      reply.body = common::MakeBody("upstream did not switch to WebSocket\n");
      reply.contentLength = std::to_string(reply.body->size());
      reply.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
      status = 502;
    }
    fields.emplace_back(":status", std::to_string(status));
    bool hasDate = false;
    for (const auto& [name, value] : reply.fields) {
      if (reply.upgraded && (support::EqualFold(name, "Sec-WebSocket-Accept") || support::EqualFold(name, "Upgrade") ||
                             support::EqualFold(name, "Connection"))) {
        continue;  // the HTTP/1.1 handshake's own; HTTP/2 has no such fields
      }
      fields.emplace_back(support::AsciiLower(name), value);
      hasDate = hasDate || name == "Date";
    }
    if (!hasDate) fields.emplace_back("date", HttpDate());
    if (!reply.upgraded && !reply.contentLength.empty()) fields.emplace_back("content-length", reply.contentLength);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(MakeNv(name, value));

    nghttp2_data_provider provider{};
    nghttp2_data_provider* body = nullptr;
    provider.source.ptr = stream.get();
    if (reply.stream && !isHead) {
      stream->responseStream = reply.stream;
      std::weak_ptr<Http2Session> weak = weak_from_this();
      const std::int32_t id = stream->id;
      stream->responseStream->OnReadable([weak, id] {
        if (const auto self = weak.lock()) self->ResumeResponse(id);
      });
      provider.read_callback = ReadStream;
      body = &provider;
    } else {
      if (reply.stream) reply.stream->Cancel();
      if (!isHead && reply.body && !reply.body->empty()) {
        stream->responseBody = reply.body;
        stream->responseSent = 0;
        provider.read_callback = ReadBody;
        body = &provider;
      }
    }
    if (nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), body) != 0) {
      if (stream->responseStream) stream->responseStream->Cancel();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // New bytes (or the end) in a response pipe: a DATA source that ran dry may go on.
  void ResumeResponse(std::int32_t id) {
    if (closed_) return;
    const std::shared_ptr<H2Stream> stream = Find(id);
    if (!stream || stream->closed) return;
    // Fails harmlessly when the source is not deferred right now.
    (void)nghttp2_session_resume_data(session_, id);
    Wake();
  }

  // The upstream took n bytes of a request body: the client may send that many more.
  void BodyConsumed(std::int32_t id, std::size_t n) {
    if (closed_) return;
    const std::shared_ptr<H2Stream> stream = Find(id);
    if (!stream || stream->closed) return;
    (void)nghttp2_session_consume_stream(session_, id, n);
    Wake();
  }

  // Request body bytes were taken or dropped: the connection's window may open again.
  void ReleaseHeld(std::size_t n) {
    held_.Released(n);
    GiveCredit();
  }

  void GiveCredit() {
    if (closed_) return;
    const std::size_t credit = held_.TakeCredit();
    if (credit == 0) return;
    (void)nghttp2_session_consume_connection(session_, credit);
    Wake();
  }

  void Dispatch(const std::shared_ptr<H2Stream>& stream) {
    stream->dispatched = true;
    asio::co_spawn(executor_, HandleStream(shared_from_this(), stream), asio::detached);
  }

  std::shared_ptr<H2Stream> Find(std::int32_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void Wake() { waker_.cancel(); }

  // The far side of every open stream learns that this connection has gone.
  static void EndPipes(H2Stream& stream) {
    if (stream.requestBody) stream.requestBody->Abort("HTTP/2 stream closed before the request body ended");
    const auto& response = stream.responseStream;
    if (response && (response->CurrentState() == BytePipe::State::kOpen || response->Buffered() > 0)) response->Cancel();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    waker_.cancel();
    transport_->Close();
    // The table stays as it is (nghttp2 holds raw pointers into it until the session goes);
    // ending a pipe runs the other side's hooks, which see closed_ and do nothing here.
    std::vector<std::shared_ptr<H2Stream>> open;
    for (const auto& [id, stream] : streams_) open.push_back(stream);
    for (const auto& stream : open) {
      stream->closed = true;
      EndPipes(*stream);
    }
  }

  static Http2Session& Of(void* userData) { return *static_cast<Http2Session*>(userData); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Of(userData).streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    const std::shared_ptr<H2Stream> stream = Of(userData).Find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->headerBytes += nameLength + valueLength;
    if (stream->headerBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    if (n.starts_with(":")) {
      if (n == ":method") stream->method = v;
      else if (n == ":path") stream->path = v;
      else if (n == ":authority") stream->authority = v;
      else if (n == ":protocol") stream->protocol = v;
      return 0;
    }
    if (n == "expect") {
      // Answered here (see onFrameRecv); an upstream must not wait for a body it is sent anyway.
      stream->expectsContinue = stream->expectsContinue || support::EqualFold(v, "100-continue");
      return 0;
    }
    stream->headers.emplace_back(n, v);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                         void* userData) {
    Http2Session& self = Of(userData);
    const std::shared_ptr<H2Stream> stream = self.Find(streamId);
    const bool kept = stream && stream->requestBody &&
                      stream->requestBody->Push(std::string_view(reinterpret_cast<const char*>(data), length));
    if (kept) {
      stream->held->Add(length);
      stream->bodyKept += length;
    }
    if (stream && stream->drain) stream->drain->Moved();
    // The connection window reopens at once while under the bound, so a stalled upstream holds
    // back only its own stream; the stream window is what bounds each body in memory.
    self.held_.Arrived(length, kept ? length : 0);
    // Nobody reads these bytes any more (the answer came without them): let the client go on.
    if (!kept) (void)nghttp2_session_consume_stream(session, streamId, length);
    self.GiveCredit();
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session& self = Of(userData);
    const std::shared_ptr<H2Stream> stream = self.Find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->dispatched) {
      // The head is complete: the upstream exchange starts now and the body follows as it comes.
      if (!endStream) {
        stream->requestBody = std::make_shared<BytePipe>(self.executor_, kStreamWindow);
        std::weak_ptr<Http2Session> weak = self.weak_from_this();
        const std::int32_t id = stream->id;
        stream->held = std::make_shared<support::HeldShare>([weak](std::size_t n) {
          if (const auto session = weak.lock()) session->ReleaseHeld(n);
        });
        stream->requestBody->OnConsumed([weak, id, share = stream->held](std::size_t n) {
          share->Release(n);
          if (const auto session = weak.lock()) session->BodyConsumed(id, n);
        });
        // Bytes that were waiting in the pipe are dropped with it: the client gets their room
        // in the stream's window back, or a drained body would stall on a closed window.
        stream->requestBody->OnCancelled([weak, id, share = stream->held, s = std::weak_ptr<H2Stream>(stream)] {
          share->ReleaseAll();
          const auto body = s.lock();
          const auto session = weak.lock();
          if (!body || !session || !body->requestBody) return;
          const std::uint64_t unread = body->bodyKept - body->requestBody->Consumed();
          if (unread > 0) session->BodyConsumed(id, static_cast<std::size_t>(unread));
        });
      }
      stream->requestComplete = endStream;
      if (!endStream && stream->expectsContinue) {
        // The body is streamed anyway; a client waiting for leave to send it gets it at once.
        static const std::string kStatus = ":status";
        static const std::string kContinueCode = "100";
        const nghttp2_nv interim = MakeNv(kStatus, kContinueCode);
        (void)nghttp2_submit_headers(self.session_, NGHTTP2_FLAG_NONE, stream->id, nullptr, &interim, 1, nullptr);
      }
      self.Dispatch(stream);
      return 0;
    }
    if (endStream) {
      // Trailers, if any, are not passed on.
      stream->requestComplete = true;
      if (stream->requestBody) stream->requestBody->Finish();
    }
    return 0;
  }

  // Once the answer is complete, a client still sending a body may finish it: what comes is
  // dropped. Only when the drain's bounds pass is it told to stop (RST_STREAM with NO_ERROR).
  // A WebSocket is told at once.
  // A reset right behind the answer makes some clients (curl 7.88, busy uploading) drop the
  // answer they were sent.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Http2Session& self = Of(userData);
    const std::shared_ptr<H2Stream> stream = self.Find(frame->hd.stream_id);
    if (!stream || stream->requestComplete || stream->drain) return 0;
    // A WebSocket's end from the upstream is no early answer: nothing of what the visitor still
    // sends has anywhere to go, and its side is ended at once.
    if (self.IsWebSocket(*stream)) {
      (void)nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
      return 0;
    }
    self.StartDrain(*stream);
    return 0;
  }

  void StartDrain(H2Stream& stream) {
    stream.drain.emplace();
    // Nobody reads the body now that the answer is whole; its bytes are dropped as they come.
    if (stream.requestBody && stream.requestBody->CurrentState() == BytePipe::State::kOpen) {
      const auto body = stream.requestBody;
      asio::post(executor_, [body] { body->Cancel(); });
    }
    stream.drainTimer = std::make_unique<asio::steady_timer>(executor_);
    ArmDrain(stream);
  }

  void ArmDrain(H2Stream& stream) {
    stream.drainTimer->expires_at(stream.drain->Until());
    stream.drainTimer->async_wait([weak = weak_from_this(), id = stream.id](const error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      const std::shared_ptr<H2Stream> stream = self->Find(id);
      if (!stream || stream->closed || stream->requestComplete) return;
      if (!stream->drain->Passed()) {
        self->ArmDrain(*stream);
        return;
      }
      (void)nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      self->Wake();
    });
  }

  static int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
    Http2Session& self = Of(userData);
    const auto it = self.streams_.find(streamId);
    if (it == self.streams_.end()) return 0;
    const std::shared_ptr<H2Stream> stream = std::move(it->second);
    self.streams_.erase(it);
    stream->closed = true;
    if (stream->drainTimer) stream->drainTimer->cancel();
    // A body the client cut short must not reach the upstream as complete, and an answer
    // nobody reads any more ends the upstream exchange.
    EndPipes(*stream);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    H2Stream& stream = *static_cast<H2Stream*>(source->ptr);
    const std::string& body = *stream.responseBody;
    const std::size_t n = std::min(length, body.size() - stream.responseSent);
    std::memcpy(buffer, body.data() + stream.responseSent, n);
    stream.responseSent += n;
    if (stream.responseSent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static ssize_t ReadStream(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    H2Stream& stream = *static_cast<H2Stream*>(source->ptr);
    BytePipe& pipe = *stream.responseStream;
    const std::size_t n = pipe.TryRead(reinterpret_cast<char*>(buffer), length);
    switch (pipe.AfterTryRead(n)) {
      case BytePipe::Next::kSend:
        return static_cast<ssize_t>(n);
      case BytePipe::Next::kSendLast:
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      case BytePipe::Next::kWait:
        return NGHTTP2_ERR_DEFERRED;  // resumed by the pipe's onReadable hook
      case BytePipe::Next::kFail:
        break;  // a cut body never ends with END_STREAM: the client would take it as whole
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  nghttp2_session* session_ = nullptr;
  asio::any_io_executor executor_;
  std::shared_ptr<Http2Transport> transport_;
  ConnectionContext context_;
  asio::steady_timer waker_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  support::HeldBytes held_{kHeldPerConnection};
  bool closed_ = false;
  bool readFailed_ = false;
};

// A TLS connection of local mode as the session's transport.
class TlsTransport final : public Http2Transport {
 public:
  explicit TlsTransport(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)), buffer_(kReadChunk) {}

  asio::awaitable<support::Result<std::string_view>> Read() override {
    error_code ec;
    const std::size_t n =
        co_await stream_->async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::Error::FromCode(ec);
    co_return std::string_view(buffer_.data(), n);
  }

  asio::awaitable<support::Error> Write(std::string_view bytes) override {
    error_code ec;
    co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::Error::FromCode(ec);
    co_return support::Error();
  }

  void Close() override {
    error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<TlsStream> stream_;
  std::vector<char> buffer_;
};

}  // namespace

asio::awaitable<void> ServeHttp2(asio::any_io_executor executor, std::shared_ptr<Http2Transport> transport,
                                 ConnectionContext context) {
  auto session = std::make_shared<Http2Session>(std::move(executor), std::move(transport), std::move(context));
  co_await Http2Session::Run(std::move(session));
}

asio::awaitable<void> ServeHttp2(std::shared_ptr<TlsStream> stream, ConnectionContext context) {
  asio::any_io_executor executor = stream->get_executor();
  co_await ServeHttp2(std::move(executor), std::make_shared<TlsTransport>(std::move(stream)), std::move(context));
}

}  // namespace client::local
