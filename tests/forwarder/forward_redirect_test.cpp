// Redirects reach the caller as they are: the forwarder sends exactly one request per exchange,
// and only a Location naming the upstream's own origin is made path-absolute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/forwarder/location.h"
#include "harness.h"
#include "testing/upstream_server.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

// Checks what happens to a Location header, first by calling UpstreamRelativeLocation directly and
// then through real exchanges. In the table each location is paired with a rule's scheme and port;
// the wanted value is the path-absolute form, or nullopt where the location must stay as it is.
// The later tests run a harness against local servers whose handlers answer with redirects. They
// count the requests that arrive, because a followed redirect would show up as an extra one.
TEST(UpstreamRelativeLocation, OnlyTheRulesOwnOriginIsRewritten) {
  struct Case {
    const char* location;
    const char* scheme;
    int port;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000/home", "http", 3000, "/home"},
      {"http://127.0.0.1:3000/a/b?x=1#frag", "http", 3000, "/a/b?x=1#frag"},
      {"HTTP://LocalHost:3000/home", "http", 3000, "/home"},
      {"http://localhost:3000", "http", 3000, "/"},
      {"http://localhost:3000?q=1", "http", 3000, "/?q=1"},
      {"https://localhost:8443/x", "https", 8443, "/x"},
      {"http://localhost/x", "http", 80, "/x"},
      {"http://localhost/x", "http", 3000, std::nullopt},
      {"http://localhost:3001/home", "http", 3000, std::nullopt},
      {"https://localhost:3000/home", "http", 3000, std::nullopt},
      {"http://127.0.0.1:4000/secret", "http", 3000, std::nullopt},
      {"http://example.test:3000/home", "http", 3000, std::nullopt},
      {"http://localhost.example.test:3000/", "http", 3000, std::nullopt},
      {"http://localhost:3000//elsewhere.test/", "http", 3000, std::nullopt},
      {"/already/relative", "http", 3000, std::nullopt},
      {"../up", "http", 3000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(client::forwarder::UpstreamRelativeLocation(c.location, c.scheme, c.port), c.want);
  }
}

// Two servers run side by side: one sends the redirects, the other is where they point and must
// never be contacted.
TEST(ForwardRedirects, AreAnsweredNotFollowed) {
  UpstreamServer other([](const RawRequest&) { return Reply{200, {}, "secret of another service"}; });
  const std::string otherUrl = "http://127.0.0.1:" + std::to_string(other.Port()) + "/secret";
  UpstreamServer upstream([&](const RawRequest& req) {
    if (req.target == "/login") {
      return Reply{302, {{"Location", "/home"}, {"Set-Cookie", "session=abc; HttpOnly; Path=/"},
                         {"Set-Cookie", "theme=dark"}}, "moved"};
    }
    if (req.target.starts_with("/redirect")) return Reply{302, {{"Location", otherUrl}}, ""};
    if (req.target == "/keep") return Reply{307, {{"Location", otherUrl}}, ""};
    return Reply{200, {}, "home"};
  });
  Harness h(OneRule("/", upstream.Port()));
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int wantStatus;
    std::string wantLocation;
  };
  const std::vector<Case> cases = {
      {"login POST answered with 302 and cookies", "POST", "/login", "user=a&pw=b", 302, "/home"},
      {"open redirect to another local service", "GET", "/redirect?to=" + otherUrl, std::nullopt, 302, otherUrl},
      {"307 keeps the visitor's credentials at home", "POST", "/keep", "payload", 307, otherUrl},
  };
  // The harness and the upstream serve all the rows, so the expected request count grows by one
  // with each row.
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardRequest req = Request(c.method, c.path, {{"Cookie", {{"session=visitor"}}}, {"Authorization", {{"Bearer t"}}}},
                                 c.body);
    ForwardResult r = h.Forward(std::move(req));
    ++sent;
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(ValuesOf(r.headers, "Location"), std::vector<std::string>{c.wantLocation});
    EXPECT_EQ(upstream.RequestCount(), sent);  // exactly one request per exchange
  }
  // The loop looks only at status and Location, so the login is repeated for its cookies. The two
  // Set-Cookie lines must arrive as separate values in their order, because cookies cannot be
  // joined into one comma-separated line.
  ForwardResult login = h.Forward(Request("POST", "/login", {}, "x"));
  EXPECT_EQ(ValuesOf(login.headers, "Set-Cookie"),
            (std::vector<std::string>{"session=abc; HttpOnly; Path=/", "theme=dark"}));
  EXPECT_EQ(BodyOf(login), "moved");
  EXPECT_EQ(other.RequestCount(), 0);
}

TEST(ForwardRedirects, TheUpstreamsOwnOriginBecomesPathAbsolute) {
  // The handler needs the port of the server it belongs to, which is known only after
  // construction. It therefore captures the variable by reference, and the value is filled in
  // before the first request is sent.
  int port = 0;
  UpstreamServer upstream([&port](const RawRequest& req) {
    if (req.target == "/docs") return Reply{301, {{"Location", "http://localhost:" + std::to_string(port) + "/docs/"}}, ""};
    return Reply{302, {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/app?x=1"}}, ""};
  });
  port = upstream.Port();
  Harness h(OneRule("/", port));
  EXPECT_EQ(ValuesOf(h.Forward(Request("GET", "/docs")).headers, "Location"), std::vector<std::string>{"/docs/"});
  // Only scheme, host and port are removed; the query stays with the path.
  EXPECT_EQ(ValuesOf(h.Forward(Request("GET", "/other")).headers, "Location"), std::vector<std::string>{"/app?x=1"});
}

}  // namespace
}  // namespace forwarder_test
