// Path cleaning and the loopback-only checks, on their own.

#include <string>

#include <gtest/gtest.h>

#include "client/inspector/router.h"

namespace client::inspector {
namespace {

// Cleaning collapses repeated slashes, resolves "." and "..", and adds a missing leading slash;
// ".." at the root stays at the root. A trailing slash is kept, so "/a/./" becomes "/a/" but
// "/a/." becomes "/a". Names that merely contain dots, such as "..b", are left alone.
TEST(RouterTest, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/api/events", "/api/events"}, {"", "/"},  {"/", "/"}, {"//", "/"},
      {"//api/events", "/api/events"}, {"/api//events", "/api/events"},
      {"/api/./events", "/api/events"}, {"/api/x/../events", "/api/events"},
      {"/../..", "/"}, {"/../../health", "/health"}, {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},
      {"/a/..", "/"}, {"/a/../", "/"}, {"/a/.", "/a"}, {"/a/./", "/a/"}, {"health", "/health"},
      {"/...", "/..."}, {"/.a/..b", "/.a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(RouterTest, LoopbackHosts) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.0.0.1:8080", true}, {"localhost", true}, {"LocalHost:1", true},
      {"a.localhost", true}, {"deep.app.localhost:3000", true}, {"[::1]", true}, {"[::1]:9", true},
      {"", false}, {"127.0.0.2", false}, {"0.0.0.0", false}, {"evil.example", false},
      {"localhost.evil.example", false}, {"evillocalhost", false}, {".localhost", false},
      {"localhost:", false}, {"localhost:80x", false}, {"127.0.0.1:1:2", false}, {"[::2]", false},
      {"[::1", false}, {"[::1]x", false}, {"::1", false}, {"localhost.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// An http or https origin must name a loopback host, even when its slashes are missing. Other
// schemes are accepted as they are, while the opaque "null" is refused in either case.
TEST(RouterTest, Origins) {
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"null", false}, {"NULL", false}, {"http://evil.example", false}, {"https://evil.example:443", false},
      {"HTTP://EVIL.EXAMPLE", false}, {"http://127.0.0.1.nip.io", false}, {"http:evil.example", false},
      {"http://localhost:5173", true}, {"https://127.0.0.1", true}, {"http://[::1]:8080", true},
      {"http://app.localhost", true}, {"tauri://localhost", true}, {"app://desktop", true},
      {"file://", true}, {"chrome-extension://abcdef", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedOrigin(c.origin), c.allowed) << c.origin;
}

TEST(RouterTest, RoutingIgnoresMethodAndQueryButNotHostOrOrigin) {
  auto route = [](std::string_view method, std::string_view target, std::string_view origin = {}) {
    RequestFacts facts{method, target, {"127.0.0.1:1"}, {}};
    // An empty argument means that no Origin is sent at all, which is allowed, rather than an
    // empty one.
    if (!origin.empty()) facts.origins.push_back(origin);
    return RouteRequest(facts);
  };
  EXPECT_EQ(route("PATCH", "/api/events?x=1").kind, RouteKind::kEvents);
  // A target in absolute form is reduced to its path before it is matched.
  EXPECT_EQ(route("GET", "http://127.0.0.1:1/health").kind, RouteKind::kHealth);
  EXPECT_EQ(route("CONNECT", "//health").kind, RouteKind::kNotFound);  // never redirected
  EXPECT_EQ(route("GET", "/health", "null").kind, RouteKind::kForbidden);
  // A request without a Host is refused.
  EXPECT_EQ(RouteRequest({"GET", "/health", {}, {}}).kind, RouteKind::kForbidden);
  // One loopback host among several isn't enough; the foreign one decides.
  EXPECT_EQ(RouteRequest({"GET", "/health", {"localhost", "evil.example"}, {}}).kind, RouteKind::kForbidden);
  // The escapes are decoded before cleaning: "/%2e%2e/health" becomes "/../health" and then
  // "/health".
  EXPECT_EQ(route("GET", "/%2e%2e/health").location, "/health");
  // The redirect target is encoded again, so the space turns into %20, and the query is carried
  // over.
  EXPECT_EQ(route("GET", "//a b?q=1").location, "/a%20b?q=1");
}

// For page routes `location` is the file to serve; for API routes it stays empty. An escaped
// letter still matches directly, as %72 is "r", but a trailing slash makes a different path.
TEST(RouterTest, PageAndApiRoutes) {
  const struct {
    const char* target;
    RouteKind kind;
    const char* location;
  } cases[] = {
      {"/", RouteKind::kPageFile, "index.html"},
      {"/?tab=2", RouteKind::kPageFile, "index.html"},
      {"/inspector.js", RouteKind::kPageFile, "inspector.js"},
      {"/inspector.css", RouteKind::kPageFile, "inspector.css"},
      {"/index.html", RouteKind::kNotFound, ""},  // files are reached by their routes alone
      {"/inspector.js.map", RouteKind::kNotFound, ""},
      {"/api/info", RouteKind::kInfo, ""},
      {"/api/har", RouteKind::kHar, ""},
      {"/api/replay", RouteKind::kReplay, ""},
      {"/api/replay/", RouteKind::kNotFound, ""},
      {"/api/%72eplay", RouteKind::kReplay, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // One loopback host and no origin get past the access checks, so the target alone decides the
    // outcome.
    RouteDecision decision = RouteRequest({"GET", c.target, {"127.0.0.1:9"}, {}});
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.location, c.location);
  }
}

}  // namespace
}  // namespace client::inspector
