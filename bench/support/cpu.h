#pragma once
// Placement and accounting for benchmarks on a small machine: pin a thread to one CPU, and read
// a process's CPU time and memory from /proc.

#include <sys/types.h>

#include <string>

namespace bench {

// Pins the calling thread to `cpu` when the machine has at least two, so that the measured side
// and its load generator do not take turns on one core.
void PinThreadToCpu(int cpu);

// A "Key:" field of /proc/<pid>/status in its own unit (kB for memory), or -1.
long ProcStatusField(pid_t pid, const std::string& key);

// User plus system CPU time of the whole process, in seconds (clock-tick resolution).
double ProcessCpuSeconds(pid_t pid);

// CPU time of the calling thread, in seconds.
double ThreadCpuSeconds();

}  // namespace bench
