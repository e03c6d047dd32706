#include "relay/tunnel_streams.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "support/completion_tokens.h"

namespace relay {

namespace asio = boost::asio;
using support::BytePipe;
using support::kAwait;

namespace {

// What the tunnel may send of one answer before the visitor has taken it: the whole of what the
// relay holds for a stream.
constexpr std::int32_t kStreamWindow = 512 * 1024;
// The connection's window is reopened as bytes arrive while the answers held for visitors stay
// under kHeldPerTunnel; past it, as visitors take them. So a stalled visitor holds back only its
// own stream, and many stalled visitors together hold at most the limit and one window.
constexpr std::int32_t kConnectionWindow = 4 << 20;
constexpr std::size_t kHeldPerTunnel = 32 << 20;
// Output of several frames goes out as one binary message up to about this size.
constexpr std::size_t kOutputBatch = 64 * 1024;
// Header names and values of one answer, its trailers included, may take this much in all.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// ---- one stream ----------------------------------------------------------------------------

TunnelStream::TunnelStream(const asio::any_io_executor& executor, std::size_t window)
    : headReady_(executor, asio::steady_timer::time_point::max()),
      body_(std::make_shared<BytePipe>(executor, window)) {}

asio::awaitable<bool> TunnelStream::WaitHead() {
  while (!headDone_ && !ended_) co_await headReady_.async_wait(kAwait);
  co_return headDone_;
}

void TunnelStream::Cancel() {
  if (const auto owner = owner_.lock(); owner && !ended_) owner->Reset(id_);
  Ended(false);
}

void TunnelStream::HeadArrived() {
  headDone_ = true;
  headReady_.cancel();
}

void TunnelStream::Ended(bool clean) {
  if (ended_) return;
  ended_ = true;
  endedWhole_ = clean;
  headReady_.cancel();
  if (clean) body_->Finish();
  else body_->Abort("the tunnel's stream ended before the answer was complete");
  // Nobody takes a request body any more: the visitor's upload stops.
  if (requestBody_) requestBody_->Cancel();
}

// ---- the connection ------------------------------------------------------------------------

struct TunnelStreams::Callbacks {
  static TunnelStreams& Of(void* userData) { return *static_cast<TunnelStreams*>(userData); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    // A 1xx head is followed by the final one: start over.
    if (const auto stream = Of(userData).Find(frame->hd.stream_id); stream && !stream->headDone_) {
      stream->status_ = 0;
      stream->fields_.clear();
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    const std::shared_ptr<TunnelStream> stream = Of(userData).Find(frame->hd.stream_id);
    if (!stream) return 0;
    // Trailers count against the same cap as the head, though they are not passed on: past it the
    // stream is reset, and nghttp2 skips the rest of the block without looking at each field.
    stream->headerBytes_ += nameLength + valueLength;
    if (stream->headerBytes_ > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (stream->headDone_) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      int status = 0;
      for (const char c : v) status = c >= '0' && c <= '9' && status < 1000 ? status * 10 + (c - '0') : 1000;
      stream->status_ = status;
      return 0;
    }
    if (!n.starts_with(':')) stream->fields_.emplace_back(n, v);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_GOAWAY) Of(userData).goawayReceived_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const std::shared_ptr<TunnelStream> stream = Of(userData).Find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->headDone_ && stream->status_ >= 200) stream->HeadArrived();
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->endSeen_ = true;
      // The whole answer came while the request body was still on its way: the upstream's
      // exchange is over and nobody at the tunnel reads the rest, so it is not sent there.
      // The stream ends cleanly (NO_ERROR), and the visitor's side drops what still comes.
      if (stream->headDone_ && stream->requestBody_ && !stream->switched_ &&
          nghttp2_session_get_stream_local_close(session, frame->hd.stream_id) == 0) {
        (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data, size_t length,
                         void* userData) {
    TunnelStreams& self = Of(userData);
    std::shared_ptr<TunnelStream> stream = self.Find(streamId);
    if (stream && stream->ended_) stream = nullptr;
    if (stream && !stream->budgetShare_->Add(length)) {
      // The relay holds all it may for others: this answer, which wants more, is the one cut,
      // and what it held is dropped at once rather than when its visitor gets round to it.
      (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
      stream->Ended(false);
      stream->body_->Cancel();
      stream = nullptr;
    }
    const bool kept = stream && stream->body_->Push(std::string_view(reinterpret_cast<const char*>(data), length));
    if (kept) stream->held_->Add(length);
    else if (stream) stream->budgetShare_->Shrink(length);
    self.held_.Arrived(length, kept ? length : 0);
    // Nobody reads these bytes: the window must not close on them.
    if (!kept) (void)nghttp2_session_consume_stream(session, streamId, length);
    self.GiveCredit();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* userData) {
    TunnelStreams& self = Of(userData);
    const auto it = self.streams_.find(streamId);
    if (it == self.streams_.end()) return 0;
    const std::shared_ptr<TunnelStream> stream = std::move(it->second);
    self.streams_.erase(it);
    stream->Ended(stream->headDone_ && stream->endSeen_ && errorCode == NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void*) {
    BytePipe& pipe = *static_cast<BytePipe*>(source->ptr);
    const std::size_t n = pipe.TryRead(reinterpret_cast<char*>(buffer), length);
    switch (pipe.AfterTryRead(n)) {
      case BytePipe::Next::kSend:
        return static_cast<ssize_t>(n);
      case BytePipe::Next::kSendLast:
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      case BytePipe::Next::kWait:
        return NGHTTP2_ERR_DEFERRED;  // resumed by the pipe's readable hook
      case BytePipe::Next::kFail:
        break;  // a cut body never ends with END_STREAM: the app would take it as whole
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
};

TunnelStreams::TunnelStreams(asio::any_io_executor executor, std::function<void()> wakeWriter,
                             std::shared_ptr<MemoryBudget> budget)
    : executor_(std::move(executor)), wakeWriter_(std::move(wakeWriter)), held_(kHeldPerTunnel), budget_(std::move(budget)) {}

TunnelStreams::~TunnelStreams() {
  Close();
  if (session_) nghttp2_session_del(session_);
}

support::Error TunnelStreams::Start() {
  // A debug build of nghttp2 would print its trace on the log; the relay never wants it.
  static const bool kQuietLibrary = (nghttp2_set_debug_vprintf_callback([](const char*, va_list) {}), true);
  (void)kQuietLibrary;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return support::Error("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return support::Error("out of memory");
  }
  // Answers are acknowledged only as visitors take them: that is the back-pressure.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return support::Error(std::string("http2: ") + nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  if (int err = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); err != 0)
    return support::Error(std::string("http2: ") + nghttp2_strerror(err));
  if (int err = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow); err != 0)
    return support::Error(std::string("http2: ") + nghttp2_strerror(err));
  wakeWriter_();
  return support::Error();
}

support::Error TunnelStreams::Receive(std::string_view bytes) {
  if (closed_) return support::Error("http2: connection closed");
  const ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) return support::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
  wakeWriter_();
  return support::Error();
}

bool TunnelStreams::Failed() const {
  // nghttp2 reports a connection error it found only by queueing a GOAWAY, after which no
  // request may start; a GOAWAY from the tunnel stops requests too, but gracefully.
  return session_ && !closed_ && !goawayReceived_ && nghttp2_session_check_request_allowed(session_) == 0;
}

support::Result<std::string> TunnelStreams::TakeOutput() {
  std::string out;
  if (closed_) return out;
  for (;;) {
    const uint8_t* data = nullptr;
    // Valid only until nghttp2's next call: copied out at once.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return support::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() >= kOutputBatch) break;
  }
  return out;
}

std::shared_ptr<TunnelStream> TunnelStreams::Open(const HeaderList& head, std::shared_ptr<BytePipe> requestBody) {
  if (closed_) return nullptr;
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.size());
  for (const auto& [name, value] : head) nva.push_back(MakeNv(name, value));
  auto stream = std::make_shared<TunnelStream>(executor_, static_cast<std::size_t>(kStreamWindow));
  nghttp2_data_provider provider{};
  nghttp2_data_provider* body = nullptr;
  if (requestBody) {
    provider.source.ptr = requestBody.get();
    provider.read_callback = Callbacks::ReadRequestBody;
    body = &provider;
  }
  const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, nullptr);
  if (id < 0) return nullptr;
  stream->id_ = id;
  stream->owner_ = weak_from_this();
  stream->requestBody_ = requestBody;
  stream->switched_ = std::any_of(head.begin(), head.end(), [](const auto& field) { return field.first == ":protocol"; });
  if (requestBody) {
    std::weak_ptr<TunnelStreams> weak = weak_from_this();
    requestBody->OnReadable([weak, id] {
      if (const auto self = weak.lock()) self->Resume(id);
    });
  }
  std::weak_ptr<TunnelStreams> weak = weak_from_this();
  stream->budgetShare_ = std::make_shared<MemoryBudget::Reservation>(budget_ ? budget_->Open() : MemoryBudget::Reservation());
  stream->held_ = std::make_shared<support::HeldShare>([weak, budgetShare = stream->budgetShare_](std::size_t n) {
    budgetShare->Shrink(n);
    if (const auto self = weak.lock()) self->Released(n);
  });
  stream->body_->OnConsumed([weak, id, share = stream->held_](std::size_t n) {
    share->Release(n);
    if (const auto self = weak.lock()) self->Consumed(id, n);
  });
  stream->body_->OnCancelled([share = stream->held_] { share->ReleaseAll(); });
  streams_.emplace(id, stream);
  wakeWriter_();
  return stream;
}

void TunnelStreams::Close() {
  if (closed_) return;
  closed_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->Ended(false);
}

void TunnelStreams::Reset(std::int32_t id) {
  if (closed_ || !Find(id)) return;
  (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  wakeWriter_();
}

void TunnelStreams::Resume(std::int32_t id) {
  if (closed_ || !Find(id)) return;
  (void)nghttp2_session_resume_data(session_, id);  // harmless when the source is not deferred
  wakeWriter_();
}

void TunnelStreams::Consumed(std::int32_t id, std::size_t n) {
  if (closed_ || !Find(id)) return;
  (void)nghttp2_session_consume_stream(session_, id, n);
  wakeWriter_();
}

void TunnelStreams::Released(std::size_t n) {
  held_.Released(n);
  GiveCredit();
}

void TunnelStreams::GiveCredit() {
  if (closed_) return;
  const std::size_t credit = held_.TakeCredit();
  if (credit == 0) return;
  (void)nghttp2_session_consume_connection(session_, credit);
  wakeWriter_();
}

std::shared_ptr<TunnelStream> TunnelStreams::Find(std::int32_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

}  // namespace relay
