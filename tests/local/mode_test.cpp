// Local mode as a whole: the start-up steps and their console lines, the listen failures, the
// interrupt that removes the hosts line; and the real program in a private mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/local/https_server.h"
#include "client/local/local_mode.h"
#include "https_client.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string TempDir() {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array.
  char dir[] = "/tmp/pontivex-local-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

// Sends standard output to a file for the life of the object.
class CapturedStdout {
 public:
  explicit CapturedStdout(std::string path) : path_(std::move(path)) {
    // Keeps a second descriptor for the real output. A value of 0 or more also marks the capture
    // as active.
    saved_ = dup(1);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~CapturedStdout() { Restore(); }
  // Works more than once: the first call puts descriptor 1 back and sets saved_ to -1, later calls
  // only read the file. The destructor relies on this, whether the test called Restore itself or
  // an ASSERT ended it early.
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// A port that was free a moment ago.
std::uint16_t FreePort() {
  asio::io_context io;
  // Port 0 lets the kernel pick. The acceptor closes on return, so the caller can bind the port,
  // but until then another process could take it.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Only tests the TCP connect; the socket closes on return without a TLS handshake, so the server
// sees a connection that ends at once.
bool Accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Answers from the path alone, so no upstream has to run: "/hello?x=1" yields the body "from
// /hello?x=1". The target is only a label here and is not contacted.
class FixedProxy final : public client::forwarder::Proxy {
 public:
  asio::awaitable<client::forwarder::ForwardResult> Forward(client::forwarder::ForwardRequest request) override {
    co_return client::forwarder::ForwardResult{200, common::MakeHeaders({}), common::MakeBody("from " + request.path),
                                               "http://localhost:3000", 0};
  }
  // Gives the same status and body as Forward, so the tests' expectations hold whichever of the
  // two serves a request.
  asio::awaitable<client::forwarder::StreamResponse> Open(client::forwarder::StreamRequest request) override {
    client::forwarder::StreamResponse response;
    response.status = 200;
    response.headers = common::MakeHeaders({});
    response.body = common::MakeBody("from " + request.path);
    response.target = "http://localhost:3000";
    co_return response;
  }
};

client::local::LocalConfig Config(std::int64_t port) {
  return {"app.test", port, std::make_shared<FixedProxy>(), routing::NewTable({routing::Rule{"/", 3000, "http"}})};
}

// The hosts path names a file that does not exist, so the first step fails. No exit hook is
// needed, since the coroutine ends by itself and io.run() returns once it has no work left.
TEST(LocalMode, UnreadableHostsFileStopsBeforeAnythingElse) {
  const std::string dir = TempDir();
  CapturedStdout out(dir + "/stdout");
  asio::io_context io;
  support::Error result;
  client::local::ModeHooks hooks{dir + "/missing", nullptr};
  asio::co_spawn(io, client::local::RunLocalMode(Config(8443), std::move(hooks)),
                 [&](std::exception_ptr, support::Error err) { result = std::move(err); });
  io.run();
  // Output is restored before the checks, so that their failure messages reach the real console
  // and not the file.
  const std::string printed = out.Restore();
  ASSERT_TRUE(result);
  // Only the start is fixed, as the rest is the reason for the failure. The message says
  // /etc/hosts although the hook points at another path.
  EXPECT_EQ(result.message().rfind("read /etc/hosts: ", 0), 0u) << result.message();
  // Comparing the whole output also shows that no certificate or banner line was printed after the
  // failure.
  EXPECT_EQ(printed, "\033[34m[*]\033[0m Adding \033[32mapp.test\033[0m → 127.0.0.1 to /etc/hosts…\n"
                     "\033[31m[✗]\033[0m " + result.message() +
                     "\n\n    Re-run with: sudo pontivex ... (or add to /etc/hosts manually)\n\n");
  std::remove((dir + "/stdout").c_str());
  rmdir(dir.c_str());
}

TEST(LocalMode, InvalidDomainIsRefusedWithTheFailureBlock) {
  const std::string dir = TempDir();
  WriteFile(dir + "/hosts", "127.0.0.1 localhost\n");
  CapturedStdout out(dir + "/stdout");
  asio::io_context io;
  support::Error result;
  auto c = Config(8443);
  // Written out unchanged, this domain would add a second line to the hosts file that maps
  // bank.test to 0.0.0.0.
  c.domain = "evil.test\n0.0.0.0 bank.test";
  client::local::ModeHooks hooks{dir + "/hosts", nullptr};
  asio::co_spawn(io, client::local::RunLocalMode(c, std::move(hooks)),
                 [&](std::exception_ptr, support::Error err) { result = std::move(err); });
  io.run();
  const std::string printed = out.Restore();
  EXPECT_EQ(result.message(),
            "invalid domain \"evil.test\\n0.0.0.0 bank.test\": white space, control characters and \"#\" are not allowed");
  EXPECT_NE(printed.find("\033[31m[✗]\033[0m " + result.message()), std::string::npos);
  // The file must be unchanged, which shows that the domain is checked before anything is written.
  EXPECT_EQ(ReadFile(dir + "/hosts"), "127.0.0.1 localhost\n");
  for (const char* f : {"/hosts", "/stdout"}) std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

TEST(ListenLoopback, PortsOutsideTheRangeAndPortsInUse) {
  asio::io_context io;
  // The last value is 73979, which cut to 16 bits would be the valid port 8443, just as 65536
  // would become 0. The range check therefore has to see the full 64-bit number.
  for (std::int64_t port : {0LL, -1LL, 65536LL, 70000LL, 65536LL + 8443LL}) {
    auto listener = client::local::ListenLoopback(io.get_executor(), port, "app.test");
    ASSERT_FALSE(listener.Ok()) << port;
    EXPECT_EQ(listener.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }
  // Holds its port until the test ends, so the bind in ListenLoopback has to fail.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  auto busy = client::local::ListenLoopback(io.get_executor(), port, "app.test");
  ASSERT_FALSE(busy.Ok());
  EXPECT_EQ(busy.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  // Either form will do: the system code found by Has, or a code whose number is EADDRINUSE.
  EXPECT_TRUE(busy.error().Has(std::error_code(EADDRINUSE, std::system_category())) ||
              busy.error().Code().value() == EADDRINUSE);
}

TEST(ListenLoopback, PrivilegedPortWithoutRootNeedsRootMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  if (ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start").rfind("0", 0) == 0)
    GTEST_SKIP() << "every port is open to unprivileged users here";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Giving up root cannot be undone, so it happens in a child, which sends the resulting message
  // back through the pipe.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string message = "could not drop privileges";
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      asio::io_context io;
      auto listener = client::local::ListenLoopback(io.get_executor(), 443, "app.test");
      message = listener.Ok() ? "listening" : listener.error().message();
    }
    (void)!write(fds[1], message.data(), message.size());
    // Leaves without running the exit handlers and test teardown the child inherited from the
    // parent.
    _exit(0);
  }
  // As long as the parent held this write end open, read would never return 0 and the loop below
  // would hang.
  close(fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(message, "port 443 needs root. Use: sudo pontivex -local app.test ...\n  or pick port >1024: -local-port 8443");
}

// Runs local mode on the main thread while a second thread acts as the client: it waits for the
// port, reads the hosts file, sends one request and then raises the interrupt.
TEST(LocalMode, ServesThenAnInterruptRemovesTheLine) {
  const std::string dir = TempDir();
  const std::string hosts = dir + "/hosts";
  WriteFile(hosts, "127.0.0.1 localhost\n");
  const std::uint16_t port = FreePort();

  CapturedStdout out(dir + "/stdout");
  asio::io_context io;
  std::atomic<int> exitStatus{-1};
  support::Error result;
  // Stands in for the end of the process: it records the status and stops io, so the test outlives
  // its own SIGINT and can check what was left behind.
  client::local::ModeHooks hooks{hosts, [&](int status) {
                                    exitStatus = status;
                                    io.stop();
                                  }};
  asio::co_spawn(io, client::local::RunLocalMode(Config(port), std::move(hooks)),
                 [&](std::exception_ptr, support::Error err) { result = std::move(err); io.stop(); });
  // Bounds a run that never ends. If it fires, exitStatus is still -1 and the check for 0 fails.
  asio::steady_timer safety(io, 10s);
  safety.async_wait([&](boost::system::error_code ec) { if (!ec) io.stop(); });

  std::string hostsWhileServing;
  localtest::ClientResponse response;
  std::thread client([&] {
    EXPECT_TRUE(testutil::Eventually([&] { return Accepts(port); }));
    // Read once the port accepts, so the hosts line has to be in place by the time a client can
    // connect.
    hostsWhileServing = ReadFile(hosts);
    response = localtest::HttpsClient("app.test", port, "").Fetch({"GET", "/hello?x=1", "", true, {}});
    // The signal goes to the test process itself, so it relies on RunLocalMode handling SIGINT,
    // whose default action would kill the test.
    kill(getpid(), SIGINT);
  });
  io.run();
  // The join comes before hostsWhileServing and response are read; it makes the client thread's
  // writes visible here.
  client.join();
  const std::string printed = out.Restore();

  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(hostsWhileServing, "127.0.0.1 localhost\n127.0.0.1 app.test # pontivex-local\n");
  EXPECT_EQ(ReadFile(hosts), "127.0.0.1 localhost\n");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.httpVersion, 2);
  EXPECT_EQ(response.body, "from /hello?x=1");

  // Console order: adding, generating, banner, log header, the row, removing.
  const auto at = [&](const std::string& text) { return printed.find(text); };
  ASSERT_NE(at("Adding"), std::string::npos);
  EXPECT_LT(at("Adding"), at("Generating self-signed cert for app.test…"));
  // The banner's address carries the port, since it is not 443.
  const std::string domainLine = "Domain  : \033[32mhttps://app.test:" + std::to_string(port) + "\033[0m";
  ASSERT_NE(at(domainLine), std::string::npos) << printed;
  EXPECT_LT(at("Generating"), at(domainLine));
  EXPECT_LT(at("Generating"), at("Listen  : 127.0.0.1:" + std::to_string(port)));
  EXPECT_LT(at("Listen  : "), at("/hello?x=1"));
  EXPECT_LT(at("/hello?x=1"), at("\n\033[36m[*]\033[0m Removing /etc/hosts entry…\n"));
  EXPECT_EQ(printed.find("PRIVATE KEY"), std::string::npos);
  for (const char* f : {"/hosts", "/stdout"}) std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

// The real program, as a user runs it, in a mount namespace whose /etc is an overlay: the
// program edits /etc/hosts, and the edits land in a temporary folder, never in the real /etc.
TEST(LocalModeProcess, RealProgramInAPrivateMountNamespace) {
  // May be null, and a std::string must not be built from null, hence the fallback to "".
  const char* binDir = std::getenv("PONTIVEX_BIN_DIR");
  const std::string program = std::string(binDir ? binDir : "") + "/client/pontivex";
  if (!binDir || access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built";
  // Root alone is not enough, as a container may still forbid new mount namespaces, so a trial run
  // decides.
  if (geteuid() != 0 || system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespaces here";

  const std::string dir = TempDir();
  // An overlay needs its upper and work folders on the same file system, so both lie in the one
  // temporary folder.
  ASSERT_EQ(mkdir((dir + "/upper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
  const std::uint16_t port = FreePort();
  // Mounts are made private first, so the overlay does not spread back to the host. Each && stops
  // the script when a mount fails, so the program never starts on the real /etc. The exec keeps
  // the process id, so a signal sent to the child reaches the program and not a shell.
  const std::string script = "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir +
                             "/upper,workdir=" + dir + "/work /etc && exec " + program +
                             " -local app.test -local-port " + std::to_string(port) + " -port 1";
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("unshare", "unshare", "-m", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(testutil::Eventually([&] { return Accepts(port); }, 10s));
  // The overlay stores a changed file in its upper folder, which is visible from outside the
  // namespace.
  const std::string upperHosts = ReadFile(dir + "/upper/hosts");
  EXPECT_NE(upperHosts.find("\n127.0.0.1 app.test # pontivex-local\n"), std::string::npos) << upperHosts;
  EXPECT_EQ(ReadFile("/etc/hosts").find("# pontivex-local"), std::string::npos) << "the real /etc must stay untouched";

  auto response = localtest::HttpsClient("app.test", port, "").Fetch({"GET", "/x", "", true, {}});
  EXPECT_EQ(response.curlCode, 0);
  EXPECT_EQ(response.httpVersion, 2);
  // Any status will do, since only an answer over HTTP/2 is being checked and not what the route
  // leads to.
  EXPECT_NE(response.status, 0);

  kill(child, SIGINT);
  int status = 0;
  // Waiting for the exit comes before the next reads, so the hosts file and the output are in
  // their final state.
  waitpid(child, &status, 0);
  // Tells an exit of the program's own from death by the signal, for which WEXITSTATUS would mean
  // nothing.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir + "/upper/hosts").find("app.test"), std::string::npos);
  const std::string printed = ReadFile(dir + "/stdout");
  EXPECT_NE(printed.find("Removing /etc/hosts entry…"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Domain  : \033[32mhttps://app.test:" + std::to_string(port) + "\033[0m"), std::string::npos)
      << printed;
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
