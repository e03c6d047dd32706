#pragma once
// Caps on the relay's open connections, in total and per remote address, so that no one peer
// (and no crowd) can take every descriptor the process has. Shared by the relay's loops: a
// connection is admitted on the accepting loop and released on its own.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace relay {

// Held by shared_ptr: a slot keeps its counter alive, whatever order a coroutine frame that
// holds both destroys them in.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress)
      : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Holds one admitted connection's place until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<ConnectionLimits> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->Release(address_);
    }
    bool Admitted() const noexcept { return owner_ != nullptr; }

   private:
    std::shared_ptr<ConnectionLimits> owner_;
    std::string address_;
  };

  // A slot for a new connection from `address`, or an empty one and the reason in `refusal`.
  // `perAddress` false: only the total counts (a relay of the cluster passing on the
  // connections of many visitors).
  Slot Admit(const std::string& address, std::string& refusal, bool perAddress = true);

  std::size_t Total() const;
  std::size_t From(const std::string& address) const;

 private:
  void Release(const std::string& address);

  mutable std::mutex mutex_;
  std::size_t maxTotal_;
  std::size_t maxPerAddress_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perAddress_;
};

}  // namespace relay
