#pragma once
// Waiting for something another thread or process makes happen: the condition is checked again
// every few milliseconds until it holds or the deadline passes, so a test goes on the moment it
// may and fails, instead of hanging, when the thing never happens.

#include <chrono>
#include <thread>

namespace testutil {

// Whether `condition` came to hold before `limit` had passed.
template <class Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testutil
