#include "client/startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "client/forwarder/proxy.h"
#include "client/forwarder/proxy_options.h"
#include "client/inspector/hub.h"
#include "client/inspector/replay.h"
#include "client/inspector/server.h"
#include "client/inspector/site.h"
#include "client/local/banner.h"
#include "client/local/local_server.h"
#include "client/options.h"
#include "client/tunnel/tunnel_client.h"
#include "console/color.h"
#include "console/request_log.h"
#include "routing/route.h"
#include "support/http_text.h"
#include "support/output.h"
#include "support/process.h"

namespace client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTunnelOptionsMissing =
    "Error: -server and -token required for tunnel mode.\n"
    "       Use -local <domain> for local HTTPS mode.\n"
    "       Run -help for usage.\n";

// Tunnel mode's goodbye task: the first interrupt, termination or hang-up ends the process at
// once, without closing the relay connection or waiting for requests in flight.
void InstallGoodbye(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM, SIGHUP);
  signals->async_wait([signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    support::WriteStdout("\n" + std::string(console::color::kCyan) + "[*]" + std::string(console::color::kReset) + " Goodbye.\n");
    _exit(0);
  });
}

// What an exception that ended a mode's task says about itself.
std::string Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The failure line on standard error; start-up then exits with status 1.
int ReportFailure(std::string_view message) {
  support::WriteStderr(std::string(console::color::kRed) + "[✗]" + std::string(console::color::kReset) + " " +
                       std::string(message) + "\n");
  return 1;
}

// Runs the loop; an exception thrown out of a handler ends it with the failure line.
int RunLoop(asio::io_context& io) {
  try {
    io.run();
  } catch (...) {
    return ReportFailure(Describe(std::current_exception()));
  }
  return 0;
}

// A request the inspector page sends again goes the way a relayed or local one goes: through
// the forwarder (which reports its exchange to the inspector) and into the request log.
asio::awaitable<inspector::ReplayOutcome> Replay(std::shared_ptr<forwarder::Proxy> proxy,
                                                 inspector::ReplayRequest request) {
  std::string host;
  if (request.headers) {
    for (const auto& [name, values] : *request.headers) {
      if (support::EqualFold(name, "Host") && values && !values->empty()) host = values->front();
    }
  }
  forwarder::ForwardRequest forward{request.method, request.path, request.headers, request.body, "127.0.0.1", host};
  forwarder::ForwardResult result = co_await proxy->Forward(std::move(forward));
  console::PrintRow(console::TimeOfDay(), request.method, request.path, result.status, result.durationMs,
                    result.target);
  co_return inspector::ReplayOutcome{result.status, result.durationMs, result.target};
}

}  // namespace

int Main(int argc, char** argv) {
  support::IgnoreSigpipe();

  const char* envToken = std::getenv("TUNNEL_TOKEN");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseCommandLine(args, envToken ? envToken : "");
  if (!parsed.options) {
    support::WriteStderr(parsed.stderrText);
    return parsed.exitStatus;
  }
  const Options& options = *parsed.options;
  // Whole bodies of up to 50 MiB are held only by tunnel mode and by the inspector's events;
  // local mode streams, and keeps its memory small by giving freed blocks back.
  if (options.local.empty() || options.inspectorPort != 0) support::TuneAllocatorForLargeBodies();
  else support::ReturnLargeBlocksPromptly();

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
  // Events are built only when the inspector can show them.
  forwarder::ProxyOptions proxyOptions;
  std::unique_ptr<inspector::InspectorHub> hub;
  if (options.inspectorPort > 0) {
    hub = std::make_unique<inspector::InspectorHub>();
    proxyOptions.publish = [hub = hub.get()](const common::InspectorEvent& event) { hub->Publish(event); };
  }
  std::shared_ptr<forwarder::Proxy> proxy = forwarder::NewProxy(io, table, options.insecure, std::move(proxyOptions));

  std::unique_ptr<inspector::InspectorSite> site;
  if (hub) {
    // Without a token the page still shows everything; only replaying is refused.
    auto token = inspector::NewReplayToken();
    inspector::Replayer replay = [proxy](inspector::ReplayRequest request) { return Replay(proxy, std::move(request)); };
    site = std::make_unique<inspector::InspectorSite>(*hub, table, token.Ok() ? std::move(token).value() : std::string(),
                                                      std::move(replay));
    if (!options.local.empty()) site->SetSiteUrl(local::SiteUrl(options.local, options.localPort));
    inspector::StartInspectorServer(io, options.inspectorPort, *site);
  }

  if (options.local.empty()) {
    if (options.server.empty() || options.token.empty()) {
      support::WriteStderr(kTunnelOptionsMissing);
      return 1;
    }
    InstallGoodbye(io);
    tunnel::TunnelConfig config{options.server, options.token, options.subdomain, options.insecure, proxy, table, {}};
    if (site) config.onRegistered = [&site](const std::string& url) { site->SetSiteUrl(url); };
    std::exception_ptr thrown;
    asio::co_spawn(io, tunnel::RunTunnelClient(std::move(config)), [&](std::exception_ptr error) {
      thrown = std::move(error);
      io.stop();
    });
    if (const int status = RunLoop(io)) return status;
    if (thrown) return ReportFailure(Describe(thrown));
    return 0;
  }

  local::LocalConfig config{options.local, options.localPort, proxy, table};
  support::Error failure;
  std::exception_ptr thrown;
  asio::co_spawn(io, local::RunLocalServer(std::move(config)), [&](std::exception_ptr error, support::Error err) {
    thrown = std::move(error);
    failure = std::move(err);
    io.stop();
  });
  if (const int status = RunLoop(io)) return status;
  if (thrown) return ReportFailure(Describe(thrown));
  if (failure) return ReportFailure(failure.message());
  return 0;
}

}  // namespace client
