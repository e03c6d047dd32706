#pragma once
// Process-wide start-up rules every mode relies on.

#include <cstdint>
#include <optional>

namespace support {

// A write to a socket or pipe whose reader has gone must report EPIPE, never kill the process.
void IgnoreSigpipe() noexcept;

// Bodies of up to 50 MiB (and inspector events of twice that, in Base64) are allocated and freed
// all the time. glibc would map each such block afresh and unmap it on free, paying a page fault
// per 4 KiB every time; keeping them in the heap, with up to 256 MiB of freed memory retained for
// reuse, makes the large paths several times faster.
void TuneAllocatorForLargeBodies() noexcept;

// The opposite trade for a long-running server whose large blocks come in bursts (a relay
// receiving uploads): blocks of 1 MiB and more are mapped on their own and go back to the system
// when freed, instead of growing a heap that keeps its peak size after the burst.
void ReturnLargeBlocksPromptly() noexcept;

// tcmalloc keeps the pages of freed blocks for reuse and, left alone, gives them back only as
// later frees go by: after a burst of large blocks an idle server keeps its peak size for good.
// These give them back on request. Whether the allocator in use can (tcmalloc can; glibc's and
// the sanitizers' cannot, and glibc already returns large blocks, see above):
bool AllocatorReleasesOnRequest() noexcept;
// The bytes of free pages the allocator holds, mapped and ready for reuse; nothing when it
// cannot tell (see above).
std::optional<std::uint64_t> AllocatorFreeBytes() noexcept;
// Gives about `bytes` of those free pages back to the system.
void ReleaseAllocatorMemory(std::uint64_t bytes) noexcept;

// Raises the soft limit on open descriptors to the hard limit, so that a server is bounded by
// its own connection caps rather than by a login's default of 1024. Returns the soft limit in
// force afterwards.
std::uint64_t RaiseDescriptorLimit() noexcept;

}  // namespace support
