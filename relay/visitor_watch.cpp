#include "relay/visitor_watch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/completion_tokens.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using support::kAwait;

PeerState PeekPeerState(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  int error = 0;
  socklen_t length = sizeof error;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return PeerState::kGone;
  tcp_info info{};
  length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return PeerState::kGone;
  switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      return PeerState::kOpen;  // the visitor has not ended its side, whatever ours did
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
    case TCP_TIME_WAIT:
      return PeerState::kFinished;
    default:
      return PeerState::kGone;
  }
}

// Waits until cancelled.
asio::awaitable<void> WaitForCancellation(const asio::any_io_executor& executor) {
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(kAwait);
}

// True once the visitor has closed its end of the connection, or the connection failed, while
// its request waits for the tunnel; false when the watch is cancelled. A cancelled read is the
// relay's own doing (the answer came), never a departure: taking it for one would end an
// exchange that has just been answered. On a plain connection the watch
// is a read into the connection's own buffer, where bytes that come instead (a pipelined
// request) wait to be parsed; a pending read costs no system call beyond the one that delivers
// its bytes, where waiting for readiness would re-arm the descriptor every time. TLS bytes can
// only be read through the TLS stream, so there readiness is watched and the bytes peeked at,
// and once there are some, only cancellation ends the watch.
asio::awaitable<bool> VisitorLeaves(asio::ip::tcp::socket& socket, beast::flat_buffer* plainBuffer) {
  if (plainBuffer) {
    // Small: thousands of visitors may be waiting at once.
    const std::size_t room = std::min<std::size_t>(plainBuffer->max_size() - plainBuffer->size(), 2048);
    if (room > 0) {
      auto [ec, n] = co_await socket.async_read_some(plainBuffer->prepare(room), kAwait);
      plainBuffer->commit(n);
      if (ec) co_return ec != asio::error::operation_aborted;
    }
    // The timer on the waiting coroutine's own loop: the socket may belong to another loop, whose
    // reactor a timer of its own would have to interrupt.
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    co_await WaitForCancellation(here);
    co_return false;
  }
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
    if (ec) co_return ec != asio::error::operation_aborted;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) co_return true;
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    co_await WaitForCancellation(here);
    co_return false;
  }
}

}  // namespace relay
