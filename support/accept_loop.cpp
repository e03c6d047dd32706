// g++ 12 reports a mismatched operator delete for every Asio coroutine frame (a false
// positive of its inlining; the frame is allocated and freed by the same awaitable_frame_base).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "support/accept_loop.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/completion_tokens.h"
#include "support/no_delay.h"

namespace support {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

enum class Next { kStop, kRetry, kPause, kFail };

Next NextAfter(const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Next::kStop;
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return Next::kFail;
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case EINTR: case EAGAIN:
    // accept(2): Linux passes errors already pending on the new connection on to accept.
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
      return Next::kRetry;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    // A security module can refuse before a connection is taken off the queue: retrying at
    // once could spin.
    case EPERM:
      return Next::kPause;
    default:
      return Next::kFail;
  }
}

}  // namespace

asio::awaitable<Error> AcceptLoop(tcp::acceptor& acceptor, AcceptLoopOptions options) {
  AwaitToken::as_default_on_t<asio::steady_timer> pauseTimer(acceptor.get_executor());
  std::chrono::milliseconds pause{0};
  for (;;) {
    const asio::any_io_executor socketExecutor =
        options.socketExecutor ? options.socketExecutor() : acceptor.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(socketExecutor, kAwait);
    if (!ec) {
      pause = std::chrono::milliseconds(0);
      (void)SetNoDelay(socket);
      options.onSocket(std::move(socket));
      continue;
    }
    switch (NextAfter(ec)) {
      case Next::kStop:
        co_return Error();
      case Next::kRetry:
        continue;
      case Next::kPause:
        pause = std::clamp(pause * 2, kAcceptPauseFloor, kAcceptPauseCap);
        if (options.onPause) options.onPause(ec, pause);
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait();
        continue;
      case Next::kFail:
        co_return Error::Wrap("accept: ", Error::FromCode(ec));
    }
  }
}

}  // namespace support
