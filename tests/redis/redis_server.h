#pragma once
// A real redis-server for tests, started on a free 127.0.0.1 port with a temporary directory
// and no persistence (--save "" --appendonly no), optionally with a password. It is ready when
// the constructor returns (it answered PING), can be stopped (SIGKILL: everything it held is
// gone) and started again on the same port, and is killed when the object goes.
//
//   redistest::RedisServer server;                       // or RedisServerOptions{"password"}
//   ASSERT_TRUE(server.Running()) << server.Failure();
//   auto endpoint = redis::ParseUrl(server.Url());
//   server.Stop();  ...  ASSERT_TRUE(server.Restart()) << server.Failure();
//
// Include it as "redis/redis_server.h" (tests/ is on every test's include path). Only POSIX
// calls and the standard library: it needs no library of the tree.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/wait.h"

namespace redistest {

struct RedisServerOptions {
  std::string password;  // --requirepass when not empty
};

class RedisServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/redis-server";
  static constexpr std::chrono::milliseconds kStartLimit{15000};

  explicit RedisServer(RedisServerOptions options = {}) : options_(std::move(options)) {
    char pattern[] = "/tmp/redis-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    // Another process may take the free port before the server binds it: try a few.
    for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
      port_ = FreePort();
      if (port_ != 0) Launch();
    }
  }
  ~RedisServer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Running() const { return pid_ > 0; }
  // Why the last start failed, with the end of the server's log.
  const std::string& Failure() const { return failure_; }
  std::uint16_t Port() const { return port_; }
  // redis://127.0.0.1:<port>, with ":<password>@" when the server has one.
  std::string Url() const {
    const std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
    return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
  }

  // Kills the server (SIGKILL, as in a crash) and waits for it to go; its data is lost.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Starts an empty server again on the same port; true once it answers PING.
  bool Restart() {
    Stop();
    return Launch();
  }

  // Whether the server answers PING now (after AUTH when it has a password).
  bool Ping() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = Loopback(port_);
    bool pong = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::string request;
      if (!options_.password.empty()) request += Resp({"AUTH", options_.password});
      request += Resp({"PING"});
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string answer;
        char buffer[256];
        for (ssize_t n; answer.find("+PONG\r\n") == std::string::npos && answer.find('-') == std::string::npos &&
                        (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
          answer.append(buffer, static_cast<std::size_t>(n));
        pong = answer.find("+PONG\r\n") != std::string::npos;
      }
    }
    ::close(fd);
    return pong;
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static std::string Resp(const std::vector<std::string>& args) {
    std::string text = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& arg : args) text += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    return text;
  }

  // A port the kernel just handed out for 127.0.0.1, released for the server to take.
  static std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    ::close(fd);
    return port;
  }

  std::string LogTail() const {
    std::ifstream log(dir_ + "/redis.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

  // Starts the server on port_ and waits until it answers PING or exits.
  bool Launch() {
    std::vector<std::string> argv{kBinary,        "--port",       std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save",       "",             "--appendonly",        "no",     "--dir",
                                  dir_,           "--logfile",    dir_ + "/redis.log",   "--daemonize", "no"};
    if (!options_.password.empty()) {
      argv.emplace_back("--requirepass");
      argv.push_back(options_.password);
    }
    // Everything the child needs is prepared before fork: other threads may hold the heap lock.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      failure_ = "fork failed";
      return false;
    }
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      // The test's own sockets stay with the test.
      ::close_range(3, ~0U, 0);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    bool exited = false;
    const bool answered = testutil::Eventually(
        [&] {
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return exited = true;
          return Ping();
        },
        kStartLimit);
    if (answered && !exited) {
      failure_.clear();
      return true;
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    failure_ = std::string("redis-server on port ") + std::to_string(port_) +
               (exited ? " exited" : " did not answer PING") + "; its log:\n" + LogTail();
    return false;
  }

  RedisServerOptions options_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace redistest
