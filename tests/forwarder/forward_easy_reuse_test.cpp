// Easy handles are reused across exchanges: whatever one exchange set on its handle (method,
// body, headers, redirect state, TLS checks) must not reach the next one on the same handle.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "client/forwarder/curl_multi.h"
#include "client/forwarder/exchange.h"
#include "testing/upstream_server.h"

namespace {

using client::forwarder::CurlMulti;
using client::forwarder::Exchange;
using client::forwarder::ExchangeOutcome;
using client::forwarder::ExchangeSettings;
using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

// Runs exchanges one at a time on one multi, so each takes the handle the previous one gave back.
struct Driver {
  // Starts one exchange and drives the loop until its callback has filled the local result. A
  // request that cannot be built, or an exchange that has not ended after ten seconds, throws,
  // which fails the calling test.
  ExchangeOutcome Run(const std::string& method, const std::string& url, common::HeaderMap headers,
                      std::optional<std::string> body, const ExchangeSettings& settings) {
    // A missing body and an empty one are different requests: nullopt passes a null body, while ""
    // passes a body of length zero, which the PURGE case expects to see as Content-Length 0.
    auto built = client::forwarder::BuildRequest(method, url, common::MakeHeaders(std::move(headers)),
                                                 body ? common::MakeBody(*body) : nullptr, "192.0.2.1");
    if (!built) throw std::runtime_error(built.error().message());
    std::optional<ExchangeOutcome> out;
    auto exchange = std::make_shared<Exchange>(std::move(*built), std::make_shared<ExchangeSettings>(settings),
                                               [&](ExchangeOutcome o) { out = std::move(o); });
    exchange->Begin(multi);
    // Drops this function's own reference, so the exchange has to be kept alive by what Begin set
    // up, as it would be with a caller that does not wait.
    exchange.reset();
    // An io_context that ran out of work stays stopped, and run_one_for would then return at once
    // without running a handler. The previous Run may have left it so.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    if (!out) throw std::runtime_error("exchange did not end");
    return *out;
  }

  // Declared before the multi, which is built on it, so that the loop is destroyed after the
  // multi.
  boost::asio::io_context io{1};
  CurlMulti multi{io};
};

TEST(ForwardEasyReuse, NothingOfOneExchangeReachesTheNextOnTheSameHandle) {
  // Echoes method, target and body, so anything left over from an earlier exchange shows up in the
  // answer. "/moved" sends the client on to "/landed", which makes two requests out of one
  // exchange.
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target == "/moved") return Reply{302, {{"Location", "/landed"}}, "gone"};
    return Reply{200, {}, req.method + " " + req.target + " [" + req.body + "]"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  ExchangeSettings settings;
  settings.timeout = std::chrono::seconds(5);

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    common::HeaderMap headers;
    std::optional<std::string> body;
    std::string wantAnswer;  // the upstream's echo; "" for HEAD
    // The Content-Length the upstream must see; nullopt means that the header must be absent, not
    // zero.
    std::optional<std::string> wantLength;
  };
  // Each case follows the one before it on the same handle.
  const std::vector<Case> cases = {
      {"POST with a body and own headers", "POST", "/a", {{"X-Once", {{"1"}}}, {"Content-Type", {{"text/plain"}}}},
       "payload", "POST /a [payload]", "7"},
      {"then a GET: no body, method or headers of the POST", "GET", "/b", {}, std::nullopt, "GET /b []", std::nullopt},
      {"HEAD", "HEAD", "/c", {}, std::nullopt, "", std::nullopt},
      {"then a GET still reads its body", "GET", "/d", {}, std::nullopt, "GET /d []", std::nullopt},
      {"custom method with an empty body", "PURGE", "/e", {}, "", "PURGE /e []", "0"},
      {"a followed redirect", "GET", "/moved", {{"X-Chain", {{"yes"}}}}, std::nullopt, "GET /landed []", std::nullopt},
      {"then a plain GET", "GET", "/f", {}, std::nullopt, "GET /f []", std::nullopt},
  };
  Driver d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests from this index on belong to the current case: one as a rule, two for the redirect.
    const int before = upstream.requestCount();
    ExchangeOutcome out = d.Run(c.method, base + c.path, c.headers, c.body, settings);
    ASSERT_TRUE(out.answered) << (out.body ? *out.body : "");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body ? *out.body : "<null>", c.wantAnswer);
    // One handle serves the whole sequence.
    EXPECT_EQ(d.multi.IdleEasy(), 1u);

    const auto all = upstream.requests();
    // The last request is the one that produced the answer; for the redirect that is "/landed",
    // not "/moved".
    const RawRequest& got = all.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    if (c.wantLength) {
      EXPECT_EQ(got.Values("Content-Length"), std::vector<std::string>{*c.wantLength});
    } else {
      // A length sent here would be a leftover of an earlier case that had a body, such as the 7
      // of "payload".
      EXPECT_FALSE(got.Has("Content-Length"));
    }
    // Goes over both hops of the redirect, so X-Chain has to reach "/landed" as well, and the GET
    // after it must send none.
    for (int i = before; i < static_cast<int>(all.size()); ++i) {
      // X-Once stands for Content-Type too, because the first case sets both and no other case
      // sets either. The empty PURGE body must therefore not bring a Content-Type of its own.
      const bool own = c.headers.count("X-Once") > 0;
      EXPECT_EQ(all[i].Has("X-Once"), own) << all[i].target;
      EXPECT_EQ(all[i].Has("Content-Type"), own) << all[i].target;
      EXPECT_EQ(all[i].Has("X-Chain"), c.headers.count("X-Chain") > 0) << all[i].target;
    }
  }
}

// The order matters: the unchecked exchange goes first and leaves its handle, with verification
// switched off, for the checked one. The second must fail, since its CA did not issue the
// upstream's certificate. An answer would mean that either the TLS settings or a connection opened
// without the check had been carried over.
TEST(ForwardEasyReuse, ASkippedCertificateCheckDoesNotCarryOver) {
  UpstreamServer upstream([](const RawRequest&) { return Reply{200, {}, "secret"}; }, {.tls = true});
  const std::string url = "https://localhost:" + std::to_string(upstream.port()) + "/";
  ExchangeSettings insecure;
  insecure.timeout = std::chrono::seconds(5);
  insecure.insecure = true;
  ExchangeSettings checked;
  checked.timeout = std::chrono::seconds(5);
  checked.caPem = testutil::MakeSelfSignedLocalhost().certificate;  // not the upstream's

  Driver d;
  ExchangeOutcome first = d.Run("GET", url, {}, std::nullopt, insecure);
  ASSERT_TRUE(first.answered);
  // Makes sure that there is a returned handle for the second run to take; without one the test
  // would prove nothing about reuse.
  ASSERT_EQ(d.multi.IdleEasy(), 1u);
  ExchangeOutcome second = d.Run("GET", url, {}, std::nullopt, checked);
  EXPECT_FALSE(second.answered);
  // An exchange that gets no answer from the upstream is reported with status 502.
  EXPECT_EQ(second.status, 502);
}

TEST(ForwardEasyReuse, IdleHandlesAreBoundedAndTheDriverEndsWithThemIdle) {
  UpstreamServer upstream([](const RawRequest&) { return Reply{200, {}, "ok"}; });
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  ExchangeSettings settings;
  settings.timeout = std::chrono::seconds(5);
  auto d = std::make_unique<Driver>();
  // More at once than the pool keeps.
  const int total = static_cast<int>(CurlMulti::kMaxIdleEasy) + 20;
  int answered = 0;
  for (int i = 0; i < total; ++i) {
    auto built = client::forwarder::BuildRequest("GET", url, nullptr, nullptr, "192.0.2.1");
    ASSERT_TRUE(built);
    // Adds 1 for an answered exchange and 0 for a failed one, so a failure keeps the count below
    // the total and the wait runs to its deadline.
    auto exchange = std::make_shared<Exchange>(std::move(*built), std::make_shared<ExchangeSettings>(settings),
                                               [&](ExchangeOutcome o) { answered += o.answered; });
    // The local reference ends with this loop pass, long before the answer; from here the exchange
    // lives by what Begin set up.
    exchange->Begin(d->multi);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered < total && std::chrono::steady_clock::now() < deadline) {
    d->io.run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(answered, total);
  EXPECT_EQ(d->multi.InFlight(), 0u);
  // Exactly the limit: the pool filled up and the surplus handles were not kept.
  EXPECT_EQ(d->multi.IdleEasy(), CurlMulti::kMaxIdleEasy);
  d.reset();  // idle handles and pooled connections go with the driver; ASan sees any leak
}

TEST(ForwardEasyReuse, TheDriverEndsWithLeasedHandlesInFlight) {
  // "/quick" is answered, so its handle goes back to the pool; other targets get no answer, which
  // leaves their exchanges open when the driver is destroyed.
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target == "/quick") return Reply{200, {}, "ok"};
    Reply silent;
    silent.neverAnswer = true;
    return silent;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  ExchangeSettings settings;
  settings.timeout = std::chrono::seconds(5);
  auto d = std::make_unique<Driver>();
  // Leaves one idle handle, so the five exchanges below cover a reused handle as well as new ones.
  ASSERT_TRUE(d->Run("GET", base + "/quick", {}, std::nullopt, settings).answered);
  int ended = 0;
  for (int i = 0; i < 5; ++i) {
    auto built = client::forwarder::BuildRequest("GET", base + "/silent", nullptr, nullptr, "192.0.2.1");
    ASSERT_TRUE(built);
    auto exchange = std::make_shared<Exchange>(std::move(*built), std::make_shared<ExchangeSettings>(settings),
                                               [&](ExchangeOutcome) { ++ended; });
    exchange->Begin(d->multi);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Six is the quick request plus the five silent ones. Waiting for them at the upstream ensures
  // that the exchanges are under way on the network, not merely queued.
  while (upstream.requestCount() < 6 && std::chrono::steady_clock::now() < deadline) {
    d->io.run_one_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(d->multi.InFlight(), 5u);
  // The handle left by the quick exchange has been leased again, so the pool is empty at this
  // point.
  EXPECT_EQ(d->multi.IdleEasy(), 0u);
  // The in-flight exchanges, freed by the driver, hand their handles back while it goes away.
  d.reset();
  // Destroying the driver frees the exchanges without calling their callbacks, so an owner gets no
  // outcome for what was still in flight.
  EXPECT_EQ(ended, 0);
  upstream.Stop();
}

}  // namespace
