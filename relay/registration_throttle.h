#pragma once
// Slows down guessing of tokens: each remote address has a few failed registrations for free,
// then waits before every further attempt is checked, twice as long after each failure up to a
// ceiling. An address is forgotten a while after its last failure, or at its first success.
// Shared by the relay's loops (locked: registrations only); the clock is passed in, for tests.

#include <chrono>
#include <cstddef>
#include <mutex>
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
  void RecordSuccess(const std::string& address);
  std::size_t size() const;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last;
  };
  void MakeRoom(Clock::time_point now);

  mutable std::mutex mutex_;

  std::unordered_map<std::string, Record> byAddress_;
};

}  // namespace relay
