#pragma once
// Slows down guessing of tokens: each remote address has a few failed registrations for free,
// then waits before every further attempt is checked, twice as long after each failure up to a
// ceiling. An address is forgotten a while after its last failure, or at its first success.
// Touched only on the relay's loop; the clock is passed in, for tests.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace relay {

class RegistrationThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned kFreeFailures = 3;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{5000};
  static constexpr std::chrono::minutes kMemory{15};
  // Addresses remembered at once; past it, the stalest is dropped to make room.
  static constexpr std::size_t kMaxAddresses = 65536;

  // How long a registration from `address` waits before its token is checked.
  std::chrono::milliseconds DelayFor(const std::string& address, Clock::time_point now);
  // Counts a failure; returns the address's failures so far.
  unsigned RecordFailure(const std::string& address, Clock::time_point now);
  void RecordSuccess(const std::string& address) { byAddress_.erase(address); }
  std::size_t size() const noexcept { return byAddress_.size(); }

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last;
  };
  void MakeRoom(Clock::time_point now);

  std::unordered_map<std::string, Record> byAddress_;
};

}  // namespace relay
