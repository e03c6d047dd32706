// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tests/tunnel/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "routing/route.h"
#include "support/output.h"
#include "testing/files.h"

namespace tunnel_test {

namespace asio = boost::asio;
using client::forwarder::ForwardRequest;
using client::forwarder::ForwardResult;

// ---- stdout capture ------------------------------------------------------------------------

StdoutCapture::StdoutCapture() {
  // mkstemp writes the real name over the X's, so this has to be a writable array, and path_ is
  // copied from it only afterwards.
  char name[] = "/tmp/tunnel-test-stdout-XXXXXX";
  const int fd = mkstemp(name);
  path_ = name;
  // Flushed before descriptor 1 changes, or text buffered earlier would end up in the capture
  // file.
  std::fflush(stdout);
  saved_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  // What stdio still holds must reach the file before descriptor 1 goes back, since Text() reads
  // only the file.
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  // What the test printed (its failures included) went into the file: show it when it failed.
  if (::testing::Test::HasFailure()) support::WriteStderr("---- captured standard output ----\n" + Text() + "\n----\n");
  std::remove(path_.c_str());
}

std::string StdoutCapture::Text() const { return testutil::ReadFile(path_); }

// ---- fake forwarder ------------------------------------------------------------------------

asio::awaitable<client::forwarder::StreamResponse> FakeProxy::Open(client::forwarder::StreamRequest) {
  ADD_FAILURE() << "tunnel mode streamed an exchange";
  client::forwarder::StreamResponse response;
  response.status = 502;
  response.body = common::MakeBody("upstream: not expected");
  co_return response;
}

asio::awaitable<ForwardResult> FakeProxy::Forward(ForwardRequest request) {
  // Counted on arrival, before the delay, so a test can wait for Calls() == 1 and know the request
  // is in flight but not yet answered.
  calls_.fetch_add(1);
  {
    // The inner scope releases the lock before the co_await below, so it is never held while the
    // coroutine is suspended.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  long delay = 0;
  // The 6 skips "delay=" itself, and strtol stops at the first character that is not a digit:
  // "/late?delay=300" gives 300.
  if (auto at = request.path.find("delay="); at != std::string::npos) delay = std::strtol(request.path.c_str() + at + 6, nullptr, 10);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
  // as_tuple hands a timer error back as a value instead of throwing it; it is ignored, so the
  // answer follows either way.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (answer) co_return answer(request);
  std::string body = "echo " + request.path + " " + (request.body ? *request.body : std::string());
  // The last field is the delay asked for, not a measured time, which keeps replies identical from
  // run to run.
  co_return ForwardResult{200, common::MakeHeaders({{"Content-Type", std::vector<std::string>{"text/plain"}}}),
                          common::MakeBody(std::move(body)), "http://localhost:3000", delay};
}

std::vector<ForwardRequest> FakeProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

client::tunnel::TunnelSettings FastSettings() {
  client::tunnel::TunnelSettings s;
  s.handshake = 2s;
  s.ack = 2s;
  // Longer than the 10 s default limit of a script, so no ping turns up among the messages unless
  // a test shortens it.
  s.keepAlive = 30s;
  s.retry = 50ms;
  return s;
}

// ---- harness -------------------------------------------------------------------------------

Harness::Harness(std::optional<TlsIdentity> tls) : relay(relayIo, std::move(tls)) {}

Harness::~Harness() {
  // The client goes on redialling, so its loop would not run dry: without the stop, join would
  // block. The thread is not joinable when StartClient was never called.
  clientIo_.stop();
  if (clientThread_.joinable()) clientThread_.join();
}

// Call it at most once per harness: assigning to clientThread_ while it is still joinable would
// terminate the process.
void Harness::StartClient(client::tunnel::TunnelSettings settings, std::string subdomain, std::string serverAddr,
                          bool insecure) {
  if (serverAddr.empty()) serverAddr = "127.0.0.1:" + std::to_string(Port());
  client::tunnel::TunnelConfig config{std::move(serverAddr), "tok", std::move(subdomain), insecure, proxy,
                                      routing::NewTable({routing::Rule{"/", 3000, "http"}}), {}};
  client_ = std::make_unique<client::tunnel::TunnelClient>(clientIo_.get_executor(), std::move(config), settings);
  // Spawned before the thread starts, because run() returns at once on a loop that has no work.
  asio::co_spawn(clientIo_, client_->Run(), asio::detached);
  clientThread_ = std::thread([this] { clientIo_.run(); });
}

// Blocks the calling thread in relayIo until the script ends or the watchdog stops the loop. One
// call per harness: relayIo stays stopped afterwards, so a second run() would return immediately
// and `finished` would stay false. `script` is held by value here because a lambda coroutine uses
// the captures in its closure, which must outlive the frame.
void Harness::Run(std::function<asio::awaitable<void>()> script, std::chrono::milliseconds limit) {
  bool finished = false;
  asio::steady_timer watchdog(relayIo, limit);
  watchdog.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    ADD_FAILURE() << "the relay script did not finish within " << limit.count() << " ms";
    relayIo.stop();
  });
  asio::co_spawn(relayIo, script(), [&](std::exception_ptr e) {
    finished = true;
    watchdog.cancel();
    relayIo.stop();  // tasks the script left behind (accept loops) end with it
    if (e) ADD_FAILURE() << "the relay script threw";
  });
  relayIo.run();
  EXPECT_TRUE(finished);
}

void Harness::RunRegistered(std::function<asio::awaitable<void>(std::shared_ptr<RelayPeer>)> script,
                            std::chrono::milliseconds limit) {
  Run(
      [&]() -> asio::awaitable<void> {
        auto peer = co_await AcceptRegistered();
        // On null the failure is already recorded, so the script is just skipped.
        if (peer) co_await script(std::move(peer));
      },
      limit);
}

asio::awaitable<bool> Harness::WaitForOutput(std::string needle, std::chrono::milliseconds limit) {
  // WaitUntil takes the condition by reference, so it is a named local that lives in this frame
  // until the wait is over. Each check reads the whole capture again.
  const std::function<bool()> found = [&] { return Output().find(needle) != std::string::npos; };
  co_return co_await WaitUntil(found, limit);
}

asio::awaitable<bool> Harness::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(relayIo);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<std::shared_ptr<RelayPeer>> Harness::AcceptRegistering() {
  auto peer = co_await relay.Accept();
  if (!peer) {
    ADD_FAILURE() << "accept: " << peer.error().message();
    co_return nullptr;
  }
  // The content of this message is not checked; a test that cares about its text calls
  // relay.Accept() and reads it itself.
  auto reg = co_await (*peer)->Read();
  if (!reg) {
    ADD_FAILURE() << "register: " << reg.error().message();
    co_return nullptr;
  }
  co_return *peer;
}

asio::awaitable<std::shared_ptr<RelayPeer>> Harness::AcceptRegistered(std::string publicUrl) {
  auto peer = co_await AcceptRegistering();
  if (!peer) co_return nullptr;
  auto ack = common::Encode("registered", common::RegisteredPayload{"t", publicUrl, "id-1", ""});
  // Write yields an error that is false on success. A failed write fails the test but still
  // returns the peer.
  EXPECT_FALSE((co_await peer->Write(*ack)));
  co_return peer;
}

std::string Connecting(const std::string& url) { return "\033[34m[*]\033[0m Connecting " + url + "…\n"; }

// The "5s" is fixed text: the tests match it while running with a retry of 50 ms.
std::string Notice(const std::string& message) {
  return "\n\033[33m[!]\033[0m " + message + " — retrying in 5s…\n";
}

std::string RequestMessage(const std::string& id, const std::string& method, const std::string& path,
                           const std::string& body) {
  common::RequestPayload request{id, method, path, common::MakeHeaders({{"Accept", std::vector<std::string>{"*/*"}}}),
                                 common::MakeBody(body), "203.0.113.7", std::nullopt};
  return *common::Encode(common::kTypeRequest, request);
}

common::ResponsePayload DecodeResponse(const std::string& text) {
  common::Decoded decoded = common::Decode(text);
  // EXPECT rather than ASSERT, which cannot return from a function with a result. Only 200
  // characters are shown, to keep large bodies out of the log.
  EXPECT_EQ(decoded.message.type, "response") << text.substr(0, 200);
  common::ResponsePayload response;
  EXPECT_FALSE(common::DecodePayload(decoded.message.payload, response)) << text.substr(0, 200);
  return response;
}

}  // namespace tunnel_test
