// Redirects: followed to the final answer with the usual method and body rules, credentials kept
// off other hosts, at most 10 requests per exchange, one deadline for the whole chain.
#include <gtest/gtest.h>

#include "harness.h"
#include "testing/upstream_server.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

Reply Redirect(int status, std::string location) { return Reply{status, {{"Location", std::move(location)}}, "moved"}; }

TEST(ForwardRedirect, FollowsToTheFinalAnswer) {
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target == "/api/start") return Redirect(302, "/api/middle?x=1");
    if (req.target == "/api/middle?x=1") return Redirect(301, "end");  // relative to /api/
    return Reply{200, {{"X-Final", "yes"}}, "done at " + req.target};
  });
  Harness h(OneRule("/api", upstream.port()));
  ForwardResult r = h.Forward(Request("GET", "/api/start"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyOf(r), "done at /api/end");
  EXPECT_EQ(ValuesOf(r.headers, "X-Final"), std::vector<std::string>{"yes"});
  EXPECT_EQ(r.headers->count("Location"), 0u);
  EXPECT_EQ(upstream.requestCount(), 3);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].Path, "/api/start");
  EXPECT_EQ(h.events[0].StatusCode, 200);
}

TEST(ForwardRedirect, EndlessRedirectsStopAfterTenRequests) {
  UpstreamServer upstream([](const RawRequest& req) { return Redirect(302, req.target + "x"); });
  Harness h(OneRule("/", upstream.port()));
  ForwardResult r = h.Forward(Request("GET", "/loop"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers, nullptr);
  EXPECT_TRUE(BodyOf(r).starts_with("upstream: ")) << BodyOf(r);
  EXPECT_NE(BodyOf(r).find("stopped after 10 redirects"), std::string::npos) << BodyOf(r);
  EXPECT_EQ(upstream.requestCount(), 10);
  EXPECT_TRUE(h.events.empty());
}

TEST(ForwardRedirect, TheTenthRequestMayStillBeAnswered) {
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target.size() < 10) return Redirect(307, req.target + "x");  // "/" + 9 more = 10th request
    return Reply{200, {}, req.target};
  });
  Harness h(OneRule("/", upstream.port()));
  ForwardResult r = h.Forward(Request("GET", "/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(upstream.requestCount(), 10);
}

TEST(ForwardRedirect, MethodAndBodyRules) {
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    bool keepsBody;
  };
  const std::vector<Case> cases = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"PUT", 303, "GET", false},
      {"DELETE", 303, "GET", false}, {"PATCH", 303, "GET", false}, {"HEAD", 303, "HEAD", false},
      {"HEAD", 301, "HEAD", false}, {"GET", 302, "GET", false}, {"POST", 307, "POST", true},
      {"PUT", 308, "PUT", true}, {"PATCH", 307, "PATCH", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " answered " + std::to_string(c.status));
    UpstreamServer upstream([&](const RawRequest& req) {
      if (req.target == "/from") return Redirect(c.status, "/to");
      return Reply{200, {}, ""};
    });
    Harness h(OneRule("/", upstream.port()));
    ForwardResult r = h.Forward(Request(c.method, "/from", {{"X-Custom", {{"kept"}}}}, std::string(1500, 'p')));
    EXPECT_EQ(r.status, 200);
    auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RawRequest& second = requests[1];
    EXPECT_EQ(second.target, "/to");
    EXPECT_EQ(second.method, c.wantMethod);
    EXPECT_EQ(second.body, c.keepsBody ? std::string(1500, 'p') : "");
    EXPECT_EQ(second.Has("Content-Length"), c.keepsBody);
    EXPECT_EQ(second.Header("X-Custom"), "kept");
    EXPECT_EQ(second.Header("X-Forwarded-Proto"), "https");
  }
}

TEST(ForwardRedirect, CredentialsStayOffOtherHosts) {
  UpstreamServer other([](const RawRequest&) { return Reply{200, {}, "other"}; });
  UpstreamServer upstream([&](const RawRequest& req) {
    if (req.target == "/away") return Redirect(302, "http://127.0.0.1:" + std::to_string(other.port()) + "/landing");
    if (req.target == "/sameHost") return Redirect(302, "http://localhost:" + std::to_string(other.port()) + "/landing");
    return Reply{200, {}, ""};
  });
  Harness h(OneRule("/", upstream.port()));
  const common::HeaderMap secrets = {{"Authorization", {{"Bearer t"}}}, {"cookie", {{"s=1"}}},
                                     {"Www-Authenticate", {{"Basic"}}}, {"X-Custom", {{"kept"}}}};
  ASSERT_EQ(h.Forward(Request("GET", "/away", secrets)).status, 200);
  ASSERT_EQ(h.Forward(Request("GET", "/sameHost", secrets)).status, 200);
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_FALSE(landed[0].Has("Authorization"));
  EXPECT_FALSE(landed[0].Has("Cookie"));
  EXPECT_FALSE(landed[0].Has("Www-Authenticate"));
  EXPECT_EQ(landed[0].Header("X-Custom"), "kept");
  // Another port of the same host name is the same host.
  EXPECT_EQ(landed[1].Header("Authorization"), "Bearer t");
  EXPECT_EQ(landed[1].Header("Cookie"), "s=1");
}

TEST(ForwardRedirect, RedirectsWithoutLocationOrOfOtherKindsAreAnswers) {
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target == "/noloc") return Reply{302, {}, "no location"};
    if (req.target == "/300") return Redirect(300, "/elsewhere");
    return Redirect(304, "/elsewhere");
  });
  Harness h(OneRule("/", upstream.port()));
  EXPECT_EQ(h.Forward(Request("GET", "/noloc")).status, 302);
  EXPECT_EQ(h.Forward(Request("GET", "/300")).status, 300);
  EXPECT_EQ(h.Forward(Request("GET", "/304")).status, 304);
  EXPECT_EQ(upstream.requestCount(), 3);
  EXPECT_EQ(h.events.size(), 3u);
}

TEST(ForwardRedirect, UnusableLocationsAreUpstreamFailures) {
  UpstreamServer upstream([](const RawRequest& req) {
    if (req.target == "/ftp") return Redirect(302, "ftp://localhost/file");
    return Redirect(302, "http://[bad");
  });
  Harness h(OneRule("/", upstream.port()));
  for (const char* path : {"/ftp", "/bad"}) {
    SCOPED_TRACE(path);
    ForwardResult r = h.Forward(Request("GET", path));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(BodyOf(r).starts_with("upstream: ")) << BodyOf(r);
  }
  EXPECT_TRUE(h.events.empty());
}

TEST(ForwardRedirect, OneDeadlineCoversTheWholeChain) {
  UpstreamServer upstream([](const RawRequest& req) {
    Reply reply = Redirect(302, req.target + "x");
    reply.delay = std::chrono::milliseconds(150);
    return reply;
  });
  client::forwarder::ProxyOptions options;
  options.timeout = std::chrono::milliseconds(400);
  Harness h(OneRule("/", upstream.port()), options);
  const auto began = std::chrono::steady_clock::now();
  ForwardResult r = h.Forward(Request("GET", "/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 502);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  EXPECT_LE(upstream.requestCount(), 3);
}

}  // namespace
}  // namespace forwarder_test
