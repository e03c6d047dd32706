#pragma once
// The built pontivex program as a child process of a benchmark, so that its CPU time and peak
// memory are its own.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class Program {
 public:
  // Starts pontivex with the arguments, pinned to `cpu`; its standard output (the banner and one
  // log row per request) goes to /dev/null, its standard error stays the benchmark's.
  Program(const std::vector<std::string>& args, int cpu);
  // Kills and reaps it.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }
  // Still running (not exited or killed)?
  bool Alive();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace bench
