// pontivex-relay: start-up of the relay server.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "console/box.h"
#include "console/color.h"
#include "console/request_log.h"
#include "relay/subdomains.h"
#include "relay/options.h"
#include "relay/server.h"
#include "support/output.h"
#include "support/process.h"

namespace {

namespace color = console::color;

// Returns the exit status 1 as well as printing, so a failing step in main can end the process
// with a single `return Fatal(...)`.
int Fatal(const std::string& message) {
  support::WriteStderr(std::string(color::kRed) + "[✗]" + std::string(color::kReset) + " " + message + "\n");
  return 1;
}

// Binary mode keeps the bytes exactly as stored, line breaks included. When the file cannot be
// opened, `out` is left untouched. An empty file counts as read and gives an empty string, so a
// caller that needs content has to check for it.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, a write to a connection or pipe whose other end has closed could kill the whole
  // process with SIGPIPE, so it comes before any output.
  support::IgnoreSigpipe();
  support::ReturnLargeBlocksPromptly();

  const std::vector<std::string> args(argv + 1, argv + argc);
  relay::RelayParseOutcome parsed = relay::ParseRelayCommandLine(args);
  if (!parsed.options) {
    support::WriteStderr(parsed.stderrText);
    return parsed.exitStatus;
  }
  // Refers into `parsed`, which therefore has to stay alive and unchanged until main ends.
  const relay::RelayOptions& options = *parsed.options;

  relay::RelayConfig config;
  config.domain = options.domain;
  config.requestTimeout = options.requestTimeout;
  config.webSocketIdleTimeout = options.webSocketIdleTimeout;
  config.maxBody = options.maxBody;
  config.maxQueue = options.maxQueue;
  config.maxMemory = options.maxMemory;
  // Each connection is one descriptor; a few dozen stay for the listener, files and the loop.
  constexpr std::uint64_t kSpareDescriptors = 64;
  const std::uint64_t descriptors = support::RaiseDescriptorLimit();
  // The comparison keeps the unsigned subtraction from wrapping round: a limit of 1024 leaves 960
  // for connections, while a limit of 64 or less still gives 1.
  const std::uint64_t fitting = descriptors > kSpareDescriptors ? descriptors - kSpareDescriptors : 1;
  // The lower value wins: 10000 requested with 960 fitting gives 960.
  config.maxConnections = std::min(options.maxConnections, fitting);
  config.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  config.maxTunnelsPerToken = options.maxTunnelsPerToken;
  // Zero threads means one per hardware thread. hardware_concurrency() may itself return 0 when
  // the number is unknown, hence the floor of 1.
  config.loops = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::string tokenSource;
  // Exactly one source is used: -dev first, then the file, then the environment. An unreadable
  // file stops the start instead of falling back to RELAY_TOKENS.
  if (options.dev) {
    config.tokens = relay::TokenSet::AnyToken();
  } else if (!options.tokensFile.empty()) {
    auto tokens = relay::TokenSet::FromFile(options.tokensFile);
    if (!tokens.Ok()) return Fatal(tokens.error().message());
    config.tokens = std::move(tokens).value();
    tokenSource = options.tokensFile;
  } else if (const char* env = std::getenv("RELAY_TOKENS")) {
    config.tokens = relay::TokenSet::FromList(env);
    tokenSource = "RELAY_TOKENS";
  }
  // Catches both no source at all and a source that held no tokens.
  if (config.tokens.empty())
    return Fatal("no tokens: give -tokens FILE (one a line) or RELAY_TOKENS=a,b,c; "
                 "-dev accepts any token for local experiments");
  // The node address and the cluster secret are looked at only when a Redis URL is given.
  if (!options.redisUrl.empty()) {
    config.redisUrl = options.redisUrl;
    config.nodeAddress = options.nodeAddress;
    if (!options.clusterSecretFile.empty()) {
      if (!ReadFile(options.clusterSecretFile, config.clusterSecret))
        return Fatal("cluster secret: cannot read " + options.clusterSecretFile);
    } else if (const char* env = std::getenv("RELAY_CLUSTER_SECRET")) {
      config.clusterSecret = env;
    }
    // A file's last line break is not part of the secret.
    while (!config.clusterSecret.empty() && (config.clusterSecret.back() == '\n' || config.clusterSecret.back() == '\r'))
      config.clusterSecret.pop_back();
    // Checked after the trimming, so a file holding nothing but line breaks is refused too.
    if (config.clusterSecret.empty())
      return Fatal("cluster mode needs the relays' shared secret: -cluster-secret FILE or RELAY_CLUSTER_SECRET");
  }
  if (!options.tlsCert.empty()) {
    if (!ReadFile(options.tlsCert, config.tlsCertPem)) return Fatal("tls: cannot read " + options.tlsCert);
    if (!ReadFile(options.tlsKey, config.tlsKeyPem)) return Fatal("tls: cannot read " + options.tlsKey);
  }

  // Built before `config` is moved into the server, and from `config` rather than `options`, so
  // the box shows the values in force, such as the lowered connection count.
  const std::string limits = std::to_string(config.maxConnections) + " connections, " +
                             std::to_string(config.maxConnectionsPerAddress) + " per address, " +
                             std::to_string(config.maxTunnelsPerToken) + " tunnels per token, " +
                             std::to_string(config.loops) + (config.loops == 1 ? " thread" : " threads");
  boost::asio::io_context io(1);
  // `config` must not be read after this move; what follows uses `options` and the server. Being
  // declared after `io`, the server is destroyed before it.
  auto server = relay::RelayServer::Start(io, std::move(config), options.listen);
  if (!server.Ok()) return Fatal(server.error().message());
  const bool tls = (*server)->Tls();
  const std::string scheme = tls ? "https://" : "http://";

  std::vector<std::string> lines = {
      std::string(color::kBold) + "Pontivex relay" + std::string(color::kReset),
      "",
      "Listen  : " + scheme + (*server)->Address() + "  (tunnels: " + (tls ? "wss://" : "ws://") +
          (*server)->Address() + "/ws)",
      "Public  : " + std::string(color::kGreen) +
          relay::PublicUrl(tls, "<subdomain>", options.domain, (*server)->Port()) + std::string(color::kReset),
      "Limits  : " + limits,
      "Cluster : " + (options.redisUrl.empty() ? std::string("no (this relay alone)")
                                               : "names in Redis, node address " + (*server)->NodeAddress()),
      "Tokens  : " + (options.dev ? std::string(color::kRed) + "ANY (dev mode)" + std::string(color::kReset)
                                  : "from " + tokenSource),
  };
  console::PrintBox(lines);
  if (options.dev) {
    const std::string warning = std::string(color::kBold) + std::string(color::kRed) +
                                "[!] DEV MODE: every token is accepted. Anyone who can reach this port can open "
                                "a tunnel; never run it like this on a public address." +
                                std::string(color::kReset) + "\n";
    support::WriteStdout(warning);
    // Also on standard error when standard output goes elsewhere (a log file), so it is seen.
    if (!isatty(STDOUT_FILENO)) support::WriteStderr(warning);
  }
  console::PrintLogHeader();

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A signal arriving before io.run() waits until the loop runs. An error code means the wait was
  // cancelled, not that a signal came.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    support::WriteStdout(std::string(color::kCyan) + "[*]" + std::string(color::kReset) + " Shutting down\n");
    // Ends at once with status 0, running no destructors or atexit handlers, so the message has to
    // be written first.
    std::_Exit(0);
  });
  // An exception thrown by a handler comes out of run(); either catch turns it into a message and
  // exit status 1.
  try {
    io.run();
  } catch (const std::exception& e) {
    return Fatal(e.what());
  } catch (...) {
    return Fatal("unknown exception");
  }
  // The loop ends on its own only when the listener failed for good.
  if (const support::Error failure = (*server)->Failure()) return Fatal(failure.message());
  return 0;
}
