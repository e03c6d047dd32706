#include "relay/memory_release.h"

#include <algorithm>

namespace relay {

std::uint64_t FreeMemoryWindow::Sample(std::uint64_t freeBytes) {
  recent_.push_back(freeBytes);
  if (recent_.size() > samples_) recent_.pop_front();
  if (recent_.size() < samples_) return 0;
  const std::uint64_t lowest = *std::min_element(recent_.begin(), recent_.end());
  if (lowest <= keep_) return 0;
  const std::uint64_t release = lowest - keep_;
  // Those bytes are no longer free once given back: no later window counts them again.
  for (std::uint64_t& sample : recent_) sample -= release;
  return release;
}

}  // namespace relay
