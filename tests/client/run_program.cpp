/*
 * Starts a program, collects what it writes to stdout and stderr through two pipes, and returns
 * both with its exit status. One poll loop reads the pipes until both reach their end or the time
 * runs out, and can send one signal once a given text has appeared on stdout. The child is reaped
 * after the loop.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

std::string PontivexPath() {
  const char* dir = std::getenv("PONTIVEX_BIN_DIR");
  return std::string(dir ? dir : ".") + "/client/pontivex";
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const RunOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Filled only once envStrings is complete, since growing that vector could move the strings
  // pointed to.
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramResult result;
  bool signalled = false;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes round again to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
    // The whole output so far is searched, so a text split across two reads is found.
    if (!signalled && options.signalAfterOutput && result.out.find(*options.signalAfterOutput) != std::string::npos) {
      if (options.beforeSignal) options.beforeSignal();
      kill(pid, options.signal);
      signalled = true;
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, the SIGKILL at the deadline included, reports -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testing_support
