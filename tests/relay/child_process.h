#pragma once
// The programs under test as child processes: standard output and error collected, killed (by
// their own pid) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace relaytest {

// A child process whose standard output is collected; killed (by its own pid) when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    // Everything the child needs is prepared before fork: other threads may hold the heap lock.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, std::size_t(n));
      }
    });
  }
  ~ChildProcess() {
    Kill();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Waits up to `limit` for the text to appear in the output.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) {
    return testutil::Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

inline std::string ClientBinary() {
  const char* dir = std::getenv("PONTIVEX_BIN_DIR");
  return std::string(dir ? dir : ".") + "/client/pontivex";
}


// The public port a relay program printed.
inline std::uint16_t ListenPort(ChildProcess& relay) {
  using namespace std::chrono_literals;
  std::uint16_t port = 0;
  testutil::Eventually([&] {
    const std::string out = relay.Output();
    const std::string mark = "http://127.0.0.1:";
    const std::size_t at = out.find(mark);
    if (at == std::string::npos) return false;
    const std::size_t start = at + mark.size();
    port = static_cast<std::uint16_t>(std::stoi(out.substr(start, out.find_first_not_of("0123456789", start) - start)));
    return true;
  }, 10s);
  return port;
}

inline std::string RelayBinary() {
  const char* dir = std::getenv("PONTIVEX_BIN_DIR");
  return std::string(dir ? dir : ".") + "/relay/pontivex-relay";
}

// The resident set of a process in KiB (VmRSS), or 0 when it cannot be read.
std::uint64_t ResidentKiB(pid_t pid);

}  // namespace relaytest
