#pragma once
// Running a test's coroutine on an io_context in the test's own thread, and waiting inside a
// coroutine for a condition the loop makes true.

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/completion_tokens.h"

// ASSERT_* cannot be used inside a coroutine (it returns): this ends the coroutine instead.
#define REDISTEST_CO_ASSERT(cond)                \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace redistest {

// Runs `body` on `io` until it finishes (other work on the loop, such as a connection's waits,
// may go on for ever) or `limit` passes, which fails the test. An exception from the body is
// reported as a failure.
inline void RunTest(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr thrown;
  io.restart();  // a loop that ran out of work before stays stopped until restarted
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    thrown = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done) << "the test's coroutine did not finish within " << limit.count() << " ms";
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      FAIL() << "exception: " << e.what();
    }
  }
}

// Whether `condition` came to hold within `limit`, checked every few milliseconds while the
// loop runs.
inline boost::asio::awaitable<bool> Eventually(std::function<bool()> condition,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(support::kAwait);
  }
}

}  // namespace redistest
