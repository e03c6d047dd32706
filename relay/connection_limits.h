#pragma once
// Caps on the relay's open connections, in total and per remote address, so that no one peer
// (and no crowd) can take every descriptor the process has. Touched only on the relay's loop.

#include <cstddef>
#include <string>
#include <unordered_map>

namespace relay {

class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress)
      : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Holds one admitted connection's place until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(ConnectionLimits* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(address_);
    }
    bool admitted() const noexcept { return owner_ != nullptr; }

   private:
    ConnectionLimits* owner_ = nullptr;
    std::string address_;
  };

  // A slot for a new connection from `address`, or an empty one and the reason in `refusal`.
  Slot Admit(const std::string& address, std::string& refusal);

  std::size_t total() const noexcept { return total_; }
  std::size_t from(const std::string& address) const;

 private:
  void release(const std::string& address);

  std::size_t maxTotal_;
  std::size_t maxPerAddress_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perAddress_;
};

}  // namespace relay
