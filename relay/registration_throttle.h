#pragma once
// Slows down guessing of tokens. One registration from an address is checked at a time (a turn,
// held from the check until its verdict is given); the rest that arrive meanwhile are refused at
// once, so guesses cannot be made side by side over many connections. Each remote address has a
// few failed registrations for free; after that a wrong token's verdict, and with it the turn,
// waits: twice as long after each failure, up to a ceiling. A right token is served at once. An
// address is forgotten a while after its last failure, or at its first success. Shared by the
// relay's loops (locked: registrations only); the clock is passed in, for tests.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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

  // The right to have a registration from one address checked; given back when destroyed.
  class Turn {
   public:
    Turn(RegistrationThrottle& owner, std::string address) : owner_(&owner), address_(std::move(address)) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    RegistrationThrottle* owner_;
    std::string address_;
  };
  // The turn of `address`, or nothing while another registration from it holds the turn.
  std::optional<Turn> TryTurn(const std::string& address);

  // How long the verdict on a wrong token from `address` waits, by the failures before it.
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
  // Addresses whose turn is taken: one entry per registration being checked, so bounded by the
  // connections the relay admits.
  std::unordered_set<std::string> turnsTaken_;
};

}  // namespace relay
