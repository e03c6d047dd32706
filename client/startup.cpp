#include "client/startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "client/console/console.h"
#include "client/forwarder/proxy.h"
#include "client/inspector/server.h"
#include "client/local/local_server.h"
#include "client/options.h"
#include "client/tunnel/tunnel_client.h"
#include "routing/route.h"
#include "support/output.h"
#include "support/process.h"

namespace client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTunnelOptionsMissing =
    "Error: -server and -token required for tunnel mode.\n"
    "       Use -local <domain> for local HTTPS mode.\n"
    "       Run -help for usage.\n";

// Tunnel mode's goodbye task: the first interrupt or termination ends the process at once,
// without closing the relay connection or waiting for requests in flight.
void installGoodbye(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  signals->async_wait([signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    support::WriteStdout("\n" + std::string(console::color::cyan) + "[*]" + std::string(console::color::reset) + " Goodbye.\n");
    _exit(0);
  });
}

}  // namespace

int Main(int argc, char** argv) {
  support::IgnoreSigpipe();
  support::TuneAllocatorForLargeBodies();

  const char* envToken = std::getenv("TUNNEL_TOKEN");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = parseCommandLine(args, envToken ? envToken : "");
  if (!parsed.options) {
    support::WriteStderr(parsed.stderrText);
    return parsed.exitStatus;
  }
  const Options& options = *parsed.options;

  std::vector<routing::Rule> rules;
  if (!options.routes.values.empty()) {
    for (const std::string& value : options.routes.values) {
      auto rule = routing::ParseFlag(value);
      if (!rule) {
        support::WriteStderr("Error: " + rule.error().message() + "\n");
        return 1;
      }
      rules.push_back(std::move(*rule));
    }
  } else {
    rules.push_back(routing::Rule{"/", options.port, options.scheme});
  }
  const routing::Table table = routing::NewTable(std::move(rules));

  asio::io_context io(1);
  std::shared_ptr<forwarder::Proxy> proxy = forwarder::NewProxy(io, table, options.insecure);
  support::SilenceLibraryLogging();

  if (options.inspectorPort > 0) inspector::startInspectorServer(io, options.inspectorPort);

  if (options.local.empty()) {
    if (options.server.empty() || options.token.empty()) {
      support::WriteStderr(kTunnelOptionsMissing);
      return 1;
    }
    installGoodbye(io);
    tunnel::TunnelConfig config{options.server, options.token, options.subdomain, options.insecure, proxy, table};
    asio::co_spawn(io, tunnel::runTunnelClient(std::move(config)), [&io](std::exception_ptr) { io.stop(); });
    io.run();
    return 0;
  }

  local::LocalConfig config{options.local, options.localPort, proxy, table};
  support::Error failure;
  asio::co_spawn(io, local::runLocalServer(std::move(config)),
                 [&](std::exception_ptr, support::Error err) {
                   failure = std::move(err);
                   io.stop();
                 });
  io.run();
  if (failure) {
    support::WriteStderr(std::string(console::color::red) + "[✗]" + std::string(console::color::reset) + " " +
                         failure.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace client
