// Benchmarks run with the allocator set up as the program sets it up at start-up.
#include "support/process.h"

namespace {
const bool kTuned = [] {
  support::TuneAllocatorForLargeBodies();
  return true;
}();
}  // namespace
