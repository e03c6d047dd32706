/*
 * Forks and execs the program, then tracks whether the child has been reaped. Alive and the
 * destructor share that flag, because a reaped pid may be reused and must not be signalled.
 */
#include "bench/support/program.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace bench {

Program::Program(const std::vector<std::string>& args, int cpu) {
  const std::string path = PONTIVEX_PROGRAM;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Set in the child only; the affinity survives execv, while the parent keeps its own.
    if (std::thread::hardware_concurrency() >= 2) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execv(path.c_str(), argv.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
}

bool Program::Alive() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG makes this return 0 while the child still runs.
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

Program::~Program() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace bench
