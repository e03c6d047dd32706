#include "relay/event_loops.h"

#include <exception>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace relay {

namespace asio = boost::asio;

EventLoops::EventLoops(asio::io_context& first, std::size_t count) {
  executors_.push_back(first.get_executor());
  for (std::size_t i = 1; i < count; ++i) {
    owned_.push_back(std::make_unique<asio::io_context>(1));
    // A timer brings up the loop's reactor: the descriptors every loop needs are taken now, not
    // when its first connection comes.
    asio::steady_timer(*owned_.back());
    guards_.push_back(asio::make_work_guard(*owned_.back()));
    executors_.push_back(owned_.back()->get_executor());
  }
  for (auto& io : owned_) {
    threads_.emplace_back([&io = *io, &first] {
      try {
        io.run();
      } catch (...) {
        asio::post(first, [error = std::current_exception()] { std::rethrow_exception(error); });
      }
    });
  }
}

EventLoops::~EventLoops() {
  guards_.clear();
  for (auto& io : owned_) io->stop();
  for (auto& t : threads_) t.join();
  // The stopped loops are kept, not destroyed: objects of the caller's loop (a tunnel in a
  // routing copy, a visitor waiting for a hand-over) may still refer to them until that loop
  // is destroyed, and what waits on them refers to the caller's loop in turn. Only a process
  // that makes and ends relays over and over (tests) keeps them; the program runs one.
  static auto* const kKept = new std::vector<std::unique_ptr<asio::io_context>>();
  static std::mutex keptMutex;
  std::lock_guard lock(keptMutex);
  for (auto& io : owned_) kKept->push_back(std::move(io));
}

}  // namespace relay
