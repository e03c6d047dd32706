#pragma once
// The relay's event loops: the caller's io_context, which the caller runs, and one more
// io_context with a thread of its own for every further loop. Each connection lives on one
// loop; what it shares with connections of other loops is posted to the owning loop.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace relay {

class EventLoops {
 public:
  // `count` loops in all (at least one): `first` and count - 1 started here. An exception out of
  // a loop thread is thrown on out of `first`'s run(), where the program reports it.
  EventLoops(boost::asio::io_context& first, std::size_t count);
  // Stops and joins the loops it started; what still waits on them is destroyed with them.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Every loop's executor, `first`'s at index 0.
  const std::vector<boost::asio::any_io_executor>& Executors() const noexcept { return executors_; }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> owned_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::vector<boost::asio::any_io_executor> executors_;
};

}  // namespace relay
