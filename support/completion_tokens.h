#pragma once
// The completion token every coroutine of the program awaits Asio operations with: the results
// come back as a tuple, the error code first, so a failure is a value to look at rather than an
// exception thrown out of co_await.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, support::kAwait);
//
// AwaitToken is the token's type, for Asio's as_default_on_t style where an I/O object should
// use it without being told each time:
//
//   using Timer = support::AwaitToken::as_default_on_t<boost::asio::steady_timer>;
//   auto [ec] = co_await timer.async_wait();

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {

using AwaitToken = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;

inline constexpr AwaitToken kAwait{};

}  // namespace support
