#include "client/local/local_server.h"

#include <unistd.h>

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/console/console.h"
#include "client/local/banner.h"
#include "client/local/https_server.h"
#include "client/local/local_mode.h"
#include "localnet/cert.h"
#include "support/output.h"

namespace client::local {

namespace asio = boost::asio;

namespace {

// The signal task: the first interrupt or termination removes the hosts line (when this run
// added it) and ends the process; requests in progress are cut off.
void armSignalTask(const asio::any_io_executor& executor, localnet::CleanupAction cleanup,
                   std::function<void(int)> exit) {
  auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM);
  signals->async_wait([signals, cleanup = std::move(cleanup), exit = std::move(exit)](
                          const boost::system::error_code& ec, int) {
    if (ec) return;
    support::WriteStdout(removingLine());
    cleanup();
    exit(0);
  });
}

}  // namespace

asio::awaitable<support::Error> runLocalMode(LocalConfig config, ModeHooks hooks) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  support::WriteStdout(addingLine(config.domain));
  auto cleanup = localnet::ensureHostsEntryAt(hooks.hostsPath, config.domain);
  if (!cleanup) {
    support::WriteStdout(hostsFailureBlock(cleanup.error().message()));
    co_return cleanup.error();
  }
  if (!hooks.exit) hooks.exit = [](int status) { _exit(status); };
  armSignalTask(executor, std::move(*cleanup), std::move(hooks.exit));

  support::WriteStdout(generatingLine(config.domain));
  auto pair = localnet::GenerateSelfSigned(config.domain);
  if (!pair) co_return support::Error::Wrap("cert: ", pair.error());
  auto tls = localnet::TLSConfig(*pair);
  if (!tls) co_return support::Error::Wrap("tls: ", tls.error());

  const std::string address = listenAddress(config.listenPort);
  console::printBox(bannerLines(config.domain, address, config.table));
  console::printLogHeader();

  auto acceptor = listenLoopback(executor, config.listenPort, config.domain);
  if (!acceptor) co_return acceptor.error();
  co_return co_await serveHttps(std::move(*acceptor), std::move(*tls), config.proxy);
}

asio::awaitable<support::Error> runLocalServer(LocalConfig config) {
  co_return co_await runLocalMode(std::move(config), ModeHooks{});
}

}  // namespace client::local
