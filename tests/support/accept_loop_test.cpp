// The accept loop against real loopback connections: every connection handed over, descriptor
// exhaustion met with growing pauses and a clean resumption, and the ways the loop ends.

#include "support/accept_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

// Leaves this process no free descriptor: the soft limit lowered to just above the highest one
// open, and every free one below it taken. The limit and the descriptors are given back when it
// ends, so the rest of the test program is unaffected.
class DescriptorSqueeze {
 public:
  DescriptorSqueeze() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int highest = HighestOpen();
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + kSpare;
    if (highest < 0 || lowered.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(fd);
    }
  }
  ~DescriptorSqueeze() {
    Release();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;

  bool Exhausted() const { return exhausted_; }
  void Release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
  }

 private:
  static constexpr int kSpare = 4;

  static int HighestOpen() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int highest = -1;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
    }
    closedir(dir);
    return highest;
  }

  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> taken_;
};

// One listener on loopback and the loop over it, with every socket it hands over and every pause
// it takes recorded.
class Loop {
 public:
  void Start() {
    AcceptLoopOptions options;
    options.onSocket = [this](tcp::socket socket) { handed.push_back(std::move(socket)); };
    options.onPause = [this](const error_code& failure, milliseconds pause) {
      pauseFailures.push_back(failure);
      pauses.push_back(pause);
    };
    asio::co_spawn(io, AcceptLoop(acceptor, std::move(options)), [this](std::exception_ptr thrown, Error result) {
      if (thrown) std::rethrow_exception(thrown);
      ended = std::move(result);
    });
  }

  // Runs the loop's work until `done` holds; false when it did not within the limit.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (io.stopped()) io.restart();
      io.run_for(milliseconds(2));
    }
    return true;
  }

  // A client connection; the kernel completes it into the listen queue before it is accepted.
  tcp::socket Connect() {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    return client;
  }

  static std::set<unsigned short> PeerPorts(const std::vector<tcp::socket>& sockets, bool remote) {
    std::set<unsigned short> ports;
    for (const tcp::socket& socket : sockets)
      ports.insert(remote ? socket.remote_endpoint().port() : socket.local_endpoint().port());
    return ports;
  }

  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<tcp::socket> handed;
  std::vector<error_code> pauseFailures;
  std::vector<milliseconds> pauses;
  std::optional<Error> ended;
};

TEST(AcceptLoop, HandsOverEveryConnectionWithNagleOff) {
  Loop loop;
  loop.Start();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 25; ++i) clients.push_back(loop.Connect());
  ASSERT_TRUE(loop.RunUntil([&] { return loop.handed.size() >= clients.size(); })) << loop.handed.size();

  EXPECT_EQ(loop.handed.size(), clients.size());
  EXPECT_EQ(Loop::PeerPorts(loop.handed, /*remote=*/true), Loop::PeerPorts(clients, /*remote=*/false));
  // Read back from the kernel: every listener's connections answer without waiting for ACKs.
  for (const tcp::socket& socket : loop.handed) {
    tcp::no_delay option;
    socket.get_option(option);
    EXPECT_TRUE(option.value()) << "accepted from port " << socket.remote_endpoint().port();
  }
  EXPECT_TRUE(loop.pauses.empty());
  EXPECT_FALSE(loop.ended.has_value());
}

TEST(AcceptLoop, PausesWhileOutOfDescriptorsAndResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes need descriptors of their own: UndefinedBehaviorSanitizer probes
  // memory through a pipe before it checks a virtual call, and with none left it reports every
  // such call as one on an invalid object. A starved process says nothing about our code there.
  GTEST_SKIP() << "descriptor exhaustion is not meaningful under the sanitizers";
#endif
  Loop loop;
  loop.Start();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(loop.Connect());
  {
    DescriptorSqueeze squeeze;
    ASSERT_TRUE(squeeze.Exhausted()) << "could not use up this process's descriptors";
    ASSERT_TRUE(loop.RunUntil([&] { return loop.pauses.size() >= 4; }));
    // Pauses, growing, instead of a spin on the queued connections or an end.
    EXPECT_TRUE(loop.handed.empty());
    EXPECT_FALSE(loop.ended.has_value());
    EXPECT_EQ(loop.pauses[0], kAcceptPauseFloor);
    for (std::size_t i = 1; i < loop.pauses.size(); ++i)
      EXPECT_EQ(loop.pauses[i], std::min(loop.pauses[i - 1] * 2, kAcceptPauseCap));
    for (const error_code& failure : loop.pauseFailures) EXPECT_EQ(failure.value(), EMFILE) << failure.message();
  }
  // Descriptors free again: the queued connections are all taken, none lost.
  ASSERT_TRUE(loop.RunUntil([&] { return loop.handed.size() >= clients.size(); }));
  EXPECT_EQ(Loop::PeerPorts(loop.handed, /*remote=*/true), Loop::PeerPorts(clients, /*remote=*/false));

  // A success starts the pauses over from the floor; closing the acceptor during one ends the loop.
  clients.push_back(loop.Connect());
  const std::size_t before = loop.pauses.size();
  {
    DescriptorSqueeze squeeze;
    ASSERT_TRUE(squeeze.Exhausted());
    ASSERT_TRUE(loop.RunUntil([&] { return loop.pauses.size() > before; }));
    EXPECT_EQ(loop.pauses[before], kAcceptPauseFloor);
    loop.acceptor.close();
    ASSERT_TRUE(loop.RunUntil([&] { return loop.ended.has_value(); }));
  }
  EXPECT_TRUE(loop.ended->Ok()) << loop.ended->message();
  EXPECT_EQ(loop.handed.size(), 3u);
}

TEST(AcceptLoop, EndsCleanlyWhenClosedAndWithTheFailureOtherwise) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> before;  // before the loop starts
    std::function<void(Loop&)> after;   // once it runs
    int failure;                        // the error number it ends with; 0: none
  };
  const auto nothing = [](Loop&) {};
  const Case cases[] = {
      {"closed while an accept waits", nothing, [](Loop& l) { l.acceptor.close(); }, 0},
      {"closed after a connection", nothing,
       [](Loop& l) {
         tcp::socket client = l.Connect();
         ASSERT_TRUE(l.RunUntil([&] { return l.handed.size() == 1; }));
         l.acceptor.close();
       },
       0},
      {"closed before it starts", [](Loop& l) { l.acceptor.close(); }, nothing, 0},
      // A socket that is not listening can never accept: no pause, no retry, an end.
      {"not listening",
       [](Loop& l) {
         l.acceptor.close();
         l.acceptor.open(tcp::v4());
         l.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
       },
       nothing, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    c.before(loop);
    loop.Start();
    c.after(loop);
    ASSERT_TRUE(loop.RunUntil([&] { return loop.ended.has_value(); }));
    EXPECT_TRUE(loop.pauses.empty());
    if (c.failure == 0) {
      EXPECT_TRUE(loop.ended->Ok()) << loop.ended->message();
    } else {
      EXPECT_EQ(loop.ended->message().rfind("accept: ", 0), 0u) << loop.ended->message();
      EXPECT_EQ(loop.ended->Code().value(), c.failure) << loop.ended->message();
    }
  }
}

}  // namespace
}  // namespace support
