// The JSON protocol's requests: how the visitor reached the relay is what the relay's own
// X-Forwarded-Proto says, read strictly; anything unclear is taken as HTTPS.
// g++ 12 reports a mismatched operator delete for Asio coroutine frames (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/messages.h"
#include "tests/tunnel/coro_assert.h"
#include "tests/tunnel/harness.h"

namespace tunnel_test {
namespace {

using client::forwarder::SchemeText;
using client::forwarder::VisitorScheme;

// Every case travels over one registered connection as a request whose path is "/" plus its id,
// and the scheme the forwarder recorded for that path is compared afterwards. Ids must stay
// unique, because the path is the only link back to the case.
TEST(TunnelScheme, TheRelaysForwardedProtoDecidesAndOnlyPlainHttpMeansHttp) {
  struct Case {
    const char* id;
    common::HeaderMap headers;
    VisitorScheme expected;
  };
  const auto values = [](std::vector<std::string> v) { return common::HeaderValues(std::move(v)); };
  // Only a single header with the single value "http", in any letter case, counts as plain HTTP.
  // The last three rows are ambiguous rather than wrong: "two-spellings" expects HTTPS although
  // both copies say "http".
  const std::vector<Case> cases = {
      {"http", {{"X-Forwarded-Proto", values({"http"})}}, VisitorScheme::kHttp},
      {"https", {{"X-Forwarded-Proto", values({"https"})}}, VisitorScheme::kHttps},
      {"any-case", {{"x-forwarded-proto", values({"HTTP"})}}, VisitorScheme::kHttp},
      {"none", {{"Accept", values({"*/*"})}}, VisitorScheme::kHttps},
      {"other-word", {{"X-Forwarded-Proto", values({"ftp"})}}, VisitorScheme::kHttps},
      {"empty", {{"X-Forwarded-Proto", values({""})}}, VisitorScheme::kHttps},
      {"two-values", {{"X-Forwarded-Proto", values({"http", "https"})}}, VisitorScheme::kHttps},
      {"a-list", {{"X-Forwarded-Proto", values({"http, https"})}}, VisitorScheme::kHttps},
      {"two-spellings", {{"X-Forwarded-Proto", values({"http"})}, {"x-forwarded-proto", values({"http"})}},
       VisitorScheme::kHttps},
  };
  Harness h;
  h.StartClient();
  h.RunRegistered([&](std::shared_ptr<RelayPeer> peer) -> boost::asio::awaitable<void> {
    for (const Case& c : cases) {
      const common::RequestPayload request{c.id, "GET", std::string("/") + c.id, common::MakeHeaders(c.headers),
                                           nullptr, "203.0.113.7", std::nullopt};
      CO_ASSERT(!(co_await peer->Write(*common::Encode(common::kTypeRequest, request))));
    }
    // One response is awaited per request, so every request has gone through the forwarder before
    // the results are inspected. The order of the answers does not matter here.
    for (std::size_t i = 0; i < cases.size(); ++i) CO_ASSERT((co_await peer->Read()).Ok());
  });
  std::map<std::string, VisitorScheme> seen;
  for (const auto& request : h.proxy->Requests()) seen[request.path] = request.scheme;
  // A lost request, or two cases sharing an id, leaves fewer entries than cases and stops the test
  // before the lookups below.
  ASSERT_EQ(seen.size(), cases.size());
  for (const Case& c : cases) {
    EXPECT_EQ(SchemeText(seen.at(std::string("/") + c.id)), SchemeText(c.expected)) << c.id;
  }
}

}  // namespace
}  // namespace tunnel_test
