// Answers that come before the request body has ended: an app refuses a large upload at once,
// without reading it. Every client must get the answer, and the connection must carry the next
// request when the rest of the body could be drained. One table over every way a request
// reaches the app: local mode (HTTP/1.1 and HTTP/2, with curl and python3-h2) and the tunnel
// (JSON and multiplexed protocols, an in-process relay on 1, 2 or 4 loops and the real client).

#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "client/forwarder/proxy.h"
#include "client/local/https_server.h"
#include "relay_harness.h"
#include "routing/route.h"
#include "testing/stream_upstream.h"
#include "testing/test_cert.h"

namespace relaytest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kRefusal = "upload refused\n";

// The app: 413 at once, without reading a byte of the body; then, as a careful server does, it
// drops whatever still comes until the connection ends.
void RefuseAtOnce(testutil::StreamExchange& ex) {
  ex.Write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(kRefusal.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kRefusal));
  ex.AwaitClose();
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  output += "\nexit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
  return output;
}

enum class Path { kLocal, kTunnelJson, kTunnelMultiplexed };
enum class Client {
  kHttp1,      // sends each body whole, then reads the answer, as a load generator does
  kCurlHttp1,  // stops sending once an error answer is in, and then closes the connection itself
  kCurlHttp2,  // stops sending once an error answer is in
  kPythonH2,   // sends the whole body after the answer, as flow control allows
};

enum class Reuse {
  kKept,    // the second request travels on the first one's connection
  kNew,     // the first answer said "Connection: close"
  kEither,  // the client decides (curl closes after an early error if its upload was not done)
};

struct Case {
  const char* name;
  Path path;
  Client client;
  std::size_t loops;   // the relay's; tunnel paths only
  std::uint64_t size;  // of each body
  Reuse reuse;
};

// 4 MiB is drained and the connection kept; 24 MiB is more than a server drains with the
// connection kept: it says "Connection: close", still lets the client read the answer, and the
// second request comes on a new connection.
constexpr std::uint64_t kDrained = 4u << 20;
constexpr std::uint64_t kTooLarge = 24u << 20;

const Case kCases[] = {
    {"local HTTP/1.1", Path::kLocal, Client::kHttp1, 0, kDrained, Reuse::kKept},
    {"local HTTP/1.1, too large to drain", Path::kLocal, Client::kHttp1, 0, kTooLarge, Reuse::kNew},
    {"local HTTP/1.1 curl", Path::kLocal, Client::kCurlHttp1, 0, kDrained, Reuse::kEither},
    {"local HTTP/2 curl", Path::kLocal, Client::kCurlHttp2, 0, kDrained, Reuse::kKept},
    {"local HTTP/2 python3-h2", Path::kLocal, Client::kPythonH2, 0, kDrained, Reuse::kKept},
    {"tunnel JSON, 1 loop", Path::kTunnelJson, Client::kHttp1, 1, kDrained, Reuse::kKept},
    {"tunnel JSON, 4 loops", Path::kTunnelJson, Client::kHttp1, 4, kDrained, Reuse::kKept},
    {"tunnel multiplexed, 1 loop", Path::kTunnelMultiplexed, Client::kHttp1, 1, kDrained, Reuse::kKept},
    {"tunnel multiplexed, 2 loops", Path::kTunnelMultiplexed, Client::kHttp1, 2, kDrained, Reuse::kKept},
    {"tunnel multiplexed, 4 loops", Path::kTunnelMultiplexed, Client::kHttp1, 4, kDrained, Reuse::kKept},
    {"tunnel multiplexed curl", Path::kTunnelMultiplexed, Client::kCurlHttp1, 2, kDrained, Reuse::kEither},
    {"tunnel multiplexed, too large to drain", Path::kTunnelMultiplexed, Client::kHttp1, 2, kTooLarge, Reuse::kNew},
};

// Local mode's HTTPS server on a loop thread of its own, forwarding to the app, with a
// certificate for app.test that the command-line clients trust.
class LocalServer {
 public:
  LocalServer(const std::string& dir, std::uint16_t upstreamPort) {
    auto tls = testutil::MakeTestTls("app.test");
    EXPECT_TRUE(tls.Ok()) << tls.error().message();
    caPath_ = dir + "/ca.pem";
    std::ofstream(caPath_) << tls->cert.certPem;
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    const routing::Table table = routing::NewTable({routing::Rule{"/", upstreamPort, "http"}});
    asio::co_spawn(io_, client::local::ServeHttps(std::move(acceptor), tls->config,
                                                  client::forwarder::NewProxy(io_, table, false)),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  const std::string& CaPath() const { return caPath_; }

 private:
  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string caPath_;
};

// What a client saw of each request: its status, and whether it opened a connection for it.
struct Seen {
  std::vector<std::string> statuses;
  std::vector<std::string> bodies;
  std::vector<int> connects;
  std::string raw;
};

// What a client printed: one "status=S body=B connects=C" line per request (curl's connects
// count the connections opened for that request, the script's those opened so far).
Seen Parse(std::string raw) {
  Seen seen;
  seen.raw = std::move(raw);
  std::istringstream lines(seen.raw);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;)
      if (const auto eq = word.find('='); eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    if (!fields.count("status")) continue;
    seen.statuses.push_back(fields["status"]);
    seen.bodies.push_back(fields["body"]);
    seen.connects.push_back(std::stoi(fields["connects"]));
  }
  return seen;
}

// Two POSTs of the body in `file` to `url`, in one curl run.
Seen CurlTwice(const std::string& options, const std::string& url, const std::string& file) {
  Seen seen = Parse(RunCommand("curl -sS " + options +
                               " -H 'Expect:' -H 'Content-Type: application/octet-stream' --data-binary @" + file +
                               " -w 'status=%{http_code} connects=%{num_connects} body=%{size_download}\\n'"
                               " -o /dev/null -o /dev/null " + url + " " + url));
  // Connections opened so far, as the script counts them.
  for (std::size_t i = 1; i < seen.connects.size(); ++i) seen.connects[i] += seen.connects[i - 1];
  return seen;
}

// Two POSTs of `size` bytes, each sent whole before its answer is read.
Seen SendTwice(std::uint16_t port, const std::string& host, const std::string& caPath, std::uint64_t size) {
  return Parse(RunCommand("/usr/bin/python3 " PONTIVEX_HTTP1_UPLOAD_CLIENT " --port " + std::to_string(port) +
                          " --host " + host + (caPath.empty() ? "" : " --ca " + caPath) +
                          " --size " + std::to_string(size) + " --count 2"));
}

void ExpectBothRefused(const Seen& seen, Reuse reuse, const std::string& context) {
  const std::string refusal = std::to_string(kRefusal.size());
  ASSERT_EQ(seen.statuses, (std::vector<std::string>{"413", "413"})) << seen.raw << context;
  EXPECT_EQ(seen.bodies, (std::vector<std::string>{refusal, refusal})) << seen.raw;
  if (reuse != Reuse::kEither) {
    EXPECT_EQ(seen.connects, (std::vector<int>{1, reuse == Reuse::kKept ? 1 : 2})) << seen.raw;
  }
}

class EarlyAnswer : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pontivex-early-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string BodyFile(std::uint64_t size) const {
    const std::string path = dir_ + "/body";
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, 'b');
    for (std::uint64_t written = 0; written < size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    return path;
  }
  std::string dir_;
};

TEST_P(EarlyAnswer, EveryClientGetsTheAnswerAndKeepsTheConnectionWhenTheRestWasDrained) {
  const Case& c = GetParam();
  testutil::StreamUpstream app(RefuseAtOnce);
  const std::string body = BodyFile(c.size);
  const std::string refusal = std::to_string(kRefusal.size());

  if (c.path == Path::kLocal) {
    LocalServer server(dir_, app.Port());
    const std::string port = std::to_string(server.Port());
    if (c.client == Client::kPythonH2) {
      const std::string out = RunCommand("/usr/bin/python3 " PONTIVEX_H2_UPLOAD_CLIENT " --port " + port + " --ca " +
                                         server.CaPath() + " --size " + std::to_string(c.size) + " --count 2");
      // Both answered, each whole body could be sent after its answer (the window kept
      // reopening, no reset), and the connection still serves.
      for (const char* request : {"request=0", "request=1"}) {
        EXPECT_NE(out.find(std::string(request) + " status=413 body=" + refusal + " sent=" + std::to_string(c.size) +
                           " reset=None"),
                  std::string::npos)
            << out;
      }
      EXPECT_NE(out.find("connection=open"), std::string::npos) << out;
      return;
    }
    if (c.client == Client::kHttp1) {
      ExpectBothRefused(SendTwice(server.Port(), "app.test:" + port, server.CaPath(), c.size), c.reuse, "");
      return;
    }
    const std::string options = std::string(c.client == Client::kCurlHttp2 ? "--http2" : "--http1.1") +
                                " --cacert " + server.CaPath() + " --resolve app.test:" + port + ":127.0.0.1";
    ExpectBothRefused(CurlTwice(options, "https://app.test:" + port + "/upload", body), c.reuse, "");
    return;
  }

  auto config = TestConfig();
  config.loops = c.loops;
  config.maxBody = std::uint64_t{64} << 20;
  config.maxMemory = std::uint64_t{128} << 20;
  config.offerMultiplex = c.path == Path::kTunnelMultiplexed;
  RunningRelay relay(config);
  ChildProcess client({ClientBinary(), "-server", "127.0.0.1:" + std::to_string(relay.Port()), "-token",
                       "good-token", "-subdomain", "early", "-port", std::to_string(app.Port())});
  ASSERT_TRUE(client.WaitFor("early.localhost", 10s)) << client.Output();
  const std::string host = "early.localhost:" + std::to_string(relay.Port());
  const Seen seen = c.client == Client::kHttp1
                        ? SendTwice(relay.Port(), host, "", c.size)
                        : CurlTwice("--http1.1 --resolve " + host + ":127.0.0.1", "http://" + host + "/upload", body);
  ExpectBothRefused(seen, c.reuse, client.Output());
}

INSTANTIATE_TEST_SUITE_P(Paths, EarlyAnswer, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
}  // namespace relaytest
