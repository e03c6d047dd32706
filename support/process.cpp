#include "support/process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>

// tcmalloc's C interface, looked up weakly: present when the program is linked with tcmalloc,
// null in the tests and the sanitizer builds, which use another allocator.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): tcmalloc's own names
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
// NOLINTNEXTLINE(readability-identifier-naming)
void MallocExtension_ReleaseToSystem(size_t bytes) __attribute__((weak));
}

namespace support {

void IgnoreSigpipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void TuneAllocatorForLargeBodies() noexcept {
  constexpr int kLargeBlock = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

void ReturnLargeBlocksPromptly() noexcept {
  // Setting the threshold also stops glibc from raising it on its own after large frees.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

bool AllocatorReleasesOnRequest() noexcept {
  return MallocExtension_GetNumericProperty != nullptr && MallocExtension_ReleaseToSystem != nullptr;
}

std::optional<std::uint64_t> AllocatorFreeBytes() noexcept {
  std::size_t free = 0;
  if (!AllocatorReleasesOnRequest() || !MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free))
    return std::nullopt;
  return free;
}

void ReleaseAllocatorMemory(std::uint64_t bytes) noexcept {
  if (AllocatorReleasesOnRequest() && bytes > 0) MallocExtension_ReleaseToSystem(bytes);
}

std::uint64_t RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace support
