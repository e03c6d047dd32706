#include "client/inspector/event_stream.h"

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/inspector/hub.h"

namespace client::inspector {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kStreamHead =
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n";

constexpr std::string_view kRecordStart = "data: ";
constexpr std::string_view kRecordEnd = "\n\n";
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kRecordAndChunkEnd = "\n\n\r\n";

// Shared by the writing loop and the close watcher, both on the connection's strand; the
// publisher's waker reaches it only through a weak reference and a post to that strand.
struct StreamState {
  explicit StreamState(tcp::socket s)
      : socket(std::move(s)), wake(socket.get_executor(), asio::steady_timer::time_point::max()) {}
  tcp::socket socket;
  asio::steady_timer wake;  // the writing loop sleeps on it; cancel() wakes it
  bool closed = false;      // the client has gone (or sent something unreadable)
};

std::string ResponseHead(const StreamRequest& request) {
  std::string head = request.chunked ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  head.append(kStreamHead);
  if (request.chunked && !request.headOnly) head.append("Transfer-Encoding: chunked\r\n");
  head.append("\r\n");
  return head;
}

std::string ChunkSizeLine(std::size_t size) {
  char line[24];
  int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(length));
}

std::size_t RecordSize(const EncodedEvent& event) {
  return kRecordStart.size() + event->size() + kRecordEnd.size();
}

// A pending read notices at once a client that closes while no event arrives. Whatever the
// client sends on a stream has no meaning and is discarded.
asio::awaitable<void> WatchForClose(std::shared_ptr<StreamState> state) {
  std::array<char, 1024> sink;
  boost::system::error_code ec;
  while (!ec) {
    co_await state->socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  state->closed = true;
  state->wake.cancel();
}

}  // namespace

asio::awaitable<void> StreamEvents(tcp::socket socket, StreamRequest request, InspectorHub& hub) {
  auto state = std::make_shared<StreamState>(std::move(socket));
  boost::system::error_code ec;

  auto executor = state->socket.get_executor();
  std::weak_ptr<StreamState> weak = state;
  auto waker = [executor, weak] {
    if (weak.expired()) return;
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) alive->wake.cancel();
    });
  };
  // Subscribed before the replay is written: what is published while a slow reader takes in a
  // long replay waits in the channel (up to its 64) instead of falling between the two parts.
  auto subscription = hub.SubscribeWithHistory(request.subscriberId, std::move(waker));
  auto channel = std::move(subscription.channel);
  struct UnsubscribeOnExit {
    InspectorHub& hub;
    const std::string& id;
    ~UnsubscribeOnExit() { hub.Unsubscribe(id); }
  } unsubscribe{hub, request.subscriberId};

  // The head and the whole replay leave in one gathered write: one flush, even with no event.
  std::string head = ResponseHead(request);
  std::vector<EncodedEvent> replay = request.headOnly ? std::vector<EncodedEvent>{} : std::move(subscription.history);
  std::size_t replaySize = 0;
  for (const auto& event : replay) replaySize += RecordSize(event);
  std::string replayChunk = (request.chunked && replaySize > 0) ? ChunkSizeLine(replaySize) : std::string();

  std::vector<asio::const_buffer> buffers;
  buffers.reserve(3 + replay.size() * 3);
  buffers.push_back(asio::buffer(head));
  buffers.push_back(asio::buffer(replayChunk));
  for (const auto& event : replay) {
    buffers.push_back(asio::buffer(kRecordStart));
    buffers.push_back(asio::buffer(*event));
    buffers.push_back(asio::buffer(kRecordEnd));
  }
  if (!replayChunk.empty()) buffers.push_back(asio::buffer(kChunkEnd));
  co_await asio::async_write(state->socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  replay.clear();
  subscription.history.clear();
  if (ec) co_return;

  asio::co_spawn(executor, WatchForClose(state), asio::detached);

  // Invariant: the loop only sleeps after receiveOrArm found the channel empty and armed it, and
  // nothing runs on this strand between that check and the wait, so no wake-up is lost.
  while (!state->closed) {
    EncodedEvent event = channel->ReceiveOrArm();
    if (!event) {
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (request.headOnly) continue;
    std::string sizeLine = request.chunked ? ChunkSizeLine(RecordSize(event)) : std::string();
    std::array<asio::const_buffer, 4> record = {
        asio::buffer(sizeLine), asio::buffer(kRecordStart), asio::buffer(*event),
        asio::buffer(request.chunked ? kRecordAndChunkEnd : kRecordEnd)};
    co_await asio::async_write(state->socket, record, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the client is gone: the request has ended
  }
  // Ends the close watcher's read if the loop left on a failed write.
  state->socket.close(ec);
}

}  // namespace client::inspector
