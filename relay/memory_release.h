#pragma once
// When the relay gives freed memory back to the system. The allocator keeps the pages of freed
// blocks for reuse; after a burst (large answers held whole, a crowd of large heads) an idle
// relay would keep its peak size for good. Giving pages back at once costs a page fault per
// 4 KiB when the next large block needs them again, which under a steady load of large bodies
// tripled the relay's CPU time per answer. So only memory that has stayed free for a whole
// window of samples goes back: what a steady load keeps reusing dips below that at some sample
// and stays, while what a burst left behind goes once the window has passed.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace relay {

class FreeMemoryWindow {
 public:
  // `samples`: how many samples in a row the memory must have stayed free; `keep`: free bytes
  // never given back.
  FreeMemoryWindow(std::size_t samples, std::uint64_t keep) : samples_(samples), keep_(keep) {}

  // Takes the allocator's free bytes now; returns how many of them to give back (0: none).
  std::uint64_t Sample(std::uint64_t freeBytes);

 private:
  std::size_t samples_;
  std::uint64_t keep_;
  std::deque<std::uint64_t> recent_;
};

}  // namespace relay
