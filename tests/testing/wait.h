#pragma once
// Waiting for something another thread or process makes happen: the condition is checked again
// every few milliseconds until it holds or the deadline passes, so a test goes on the moment it
// may and fails, instead of hanging, when the thing never happens.

#include <chrono>
#include <cstdint>
#include <optional>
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

// Waits until a growing count (bytes an upstream wrote, say) has stopped growing: above zero and
// unchanged for `steadyChecks` checks in a row. The settled value, or nothing when it still
// moved at `limit`.
template <class Count>
std::optional<std::uint64_t> Settled(Count&& count, std::chrono::milliseconds limit, int steadyChecks = 60) {
  std::uint64_t last = 0;
  int steady = 0;
  const bool settled = Eventually(
      [&] {
        const std::uint64_t now = count();
        steady = now == last && now > 0 ? steady + 1 : 0;
        last = now;
        return steady >= steadyChecks;
      },
      limit);
  if (!settled) return std::nullopt;
  return last;
}

}  // namespace testutil
