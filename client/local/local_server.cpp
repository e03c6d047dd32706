#include "client/local/local_server.h"

#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/local/banner.h"
#include "client/local/https_server.h"
#include "client/local/local_mode.h"
#include "console/box.h"
#include "console/request_log.h"
#include "localnet/cert.h"
#include "support/output.h"

namespace client::local {

namespace asio = boost::asio;

namespace {

// The hosts clean-up, run at most once by whichever comes first: the signal task, or the end of
// the mode's coroutine (a failure after the line was added, an exception, the loop destroyed).
using SharedCleanup = std::shared_ptr<localnet::CleanupAction>;

void RunCleanupOnce(const SharedCleanup& cleanup) {
  if (!*cleanup) return;
  localnet::CleanupAction action = std::move(*cleanup);
  *cleanup = nullptr;
  action();
}

// The signal task: the first interrupt, termination or hang-up removes the hosts line (when this
// run added it) and ends the process; requests in progress are cut off.
std::shared_ptr<asio::signal_set> ArmSignalTask(const asio::any_io_executor& executor, SharedCleanup cleanup,
                                                std::function<void(int)> exit) {
  auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
  signals->async_wait([signals, cleanup = std::move(cleanup), exit = std::move(exit)](
                          const boost::system::error_code& ec, int) {
    if (ec) return;
    support::WriteStdout(RemovingLine());
    RunCleanupOnce(cleanup);
    exit(0);
  });
  return signals;
}

// On every way out of the mode's coroutine (a failure, an exception, the loop destroyed):
// removes the hosts line when this run added it, and ends the signal task so that nothing is
// left waiting on the loop.
class ModeExit {
 public:
  ModeExit(SharedCleanup cleanup, std::shared_ptr<asio::signal_set> signals)
      : cleanup_(std::move(cleanup)), signals_(std::move(signals)) {}
  ~ModeExit() {
    RunCleanupOnce(cleanup_);
    boost::system::error_code ignored;
    signals_->cancel(ignored);
  }
  ModeExit(const ModeExit&) = delete;
  ModeExit& operator=(const ModeExit&) = delete;

 private:
  SharedCleanup cleanup_;
  std::shared_ptr<asio::signal_set> signals_;
};

}  // namespace

asio::awaitable<support::Error> RunLocalMode(LocalConfig config, ModeHooks hooks) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // The signal task is armed before the line is added, so no signal can end the process
  // between the two; a signal that comes first finds nothing to remove.
  const auto cleanup = std::make_shared<localnet::CleanupAction>();
  if (!hooks.exit) hooks.exit = [](int status) { _exit(status); };
  const ModeExit onExit(cleanup, ArmSignalTask(executor, cleanup, std::move(hooks.exit)));

  support::WriteStdout(AddingLine(config.domain));
  auto added = localnet::EnsureHostsEntryAt(hooks.hostsPath, config.domain);
  if (!added) {
    support::WriteStdout(HostsFailureBlock(added.error().message()));
    co_return added.error();
  }
  // From here on every way out of this coroutine takes the line out again before start-up
  // reports the failure.
  *cleanup = std::move(*added);

  support::WriteStdout(GeneratingLine(config.domain));
  auto pair = localnet::GenerateSelfSigned(config.domain);
  if (!pair) co_return support::Error::Wrap("cert: ", pair.error());
  auto tls = localnet::TLSConfig(*pair);
  if (!tls) co_return support::Error::Wrap("tls: ", tls.error());

  console::PrintBox(BannerLines(config.domain, config.listenPort, config.table));
  console::PrintLogHeader();

  auto acceptor = ListenLoopback(executor, config.listenPort, config.domain);
  if (!acceptor) co_return acceptor.error();
  co_return co_await ServeHttps(std::move(*acceptor), std::move(*tls), config.proxy);
}

asio::awaitable<support::Error> RunLocalServer(LocalConfig config) {
  // Named, then moved in: g++ 12 miscompiles a braced temporary passed by value in a full
  // expression that holds co_await (the callee's copy shares the caller's string buffer).
  ModeHooks hooks;
  co_return co_await RunLocalMode(std::move(config), std::move(hooks));
}

}  // namespace client::local
