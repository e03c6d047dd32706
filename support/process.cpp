#include "support/process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>

// tcmalloc's C interface, looked up weakly: present when the program is linked with tcmalloc,
// null in the tests and the sanitizer builds, which use another allocator.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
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

std::uint64_t ReleaseFreeMemoryBeyond(std::uint64_t keep) noexcept {
  if (!AllocatorReleasesOnRequest()) return 0;
  std::size_t free = 0;
  if (!MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) || free <= keep) return 0;
  MallocExtension_ReleaseToSystem(free - keep);
  std::size_t left = free;
  if (!MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &left) || left > free) return 0;
  return free - left;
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
