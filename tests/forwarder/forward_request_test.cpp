// Exactly what the upstream receives: the request line, Host, the copied headers under their
// canonical names, the forwarding headers, the user agent, the body and its length, and none of
// the headers the HTTP client would add on its own.
#include <gtest/gtest.h>

#include "client/forwarder/header_rules.h"
#include "harness.h"
#include "testing/upstream_server.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

// Sends requests through a harness to a local server and compares what arrived there with what the
// caller handed in. Most of the work runs through Upstream, which joins the two ends: its Send
// forwards one request and returns it as the server recorded it. The tests then look at the
// method, target, headers and body of that record. The last test calls CanonicalName on its own,
// without a server. The agent string here is the one expected when the caller names none.
const std::string kDefaultAgent = std::string("pontivex/") + PONTIVEX_VERSION;

// The order of the members matters: the harness is built from the server's port, so the server
// must be declared first. Destruction runs the other way, so the harness is gone before the server
// is.
struct Upstream {
  UpstreamServer server{[](const RawRequest&) { return Reply{200, {}, "ok"}; }};
  Harness harness{OneRule("/api", server.Port())};

  // Forwards the request and returns the server's record of it. The count taken beforehand lets
  // one Upstream serve many calls, since each call must add exactly one record.
  RawRequest Send(ForwardRequest req) {
    const std::size_t before = server.Requests().size();
    ForwardResult r = harness.Forward(std::move(req));
    EXPECT_EQ(r.status, 200) << BodyOf(r);
    auto all = server.Requests();
    // A fatal gtest assertion needs a function returning void, so this throws instead. Going on
    // would return an older request, or read the back of an empty list.
    if (all.size() != before + 1) throw std::runtime_error("no request reached the upstream");
    return all.back();
  }
};

TEST(ForwardRequest, CopiesHeadersCanonicallyAndSetsTheForwardingHeadersLast) {
  Upstream up;
  // The map mixes names spelled in two ways, headers that belong to the connection, claims about
  // values the forwarder sets itself, and names without a value. X-Absent and X-No-Values hold no
  // value in two different forms, and neither may produce a line.
  common::HeaderMap headers = {
      {"Content-Type", {{"text/b"}}},
      {"content-type", {{"text/a"}}},
      {"x-multi-value", {{"1", "2", "3"}}},
      {"X-Forwarded-For", {{"198.51.100.1", "198.51.100.2"}}},
      {"x-forwarded-proto", {{"http"}}},
      {"Host", {{"evil.example"}}},
      {"content-length", {{"999"}}},
      {"Transfer-Encoding", {{"chunked"}}},
      {"Trailer", {{"X-T"}}},
      {"X-Empty", {{""}}},
      {"X-Absent", std::nullopt},
      {"X-No-Values", {std::vector<std::string>{}}},
  };
  RawRequest got = up.Send(Request("POST", "/api/users?id=3", headers, "hello", "10.0.0.7"));

  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/users?id=3");
  // The caller's "evil.example" is replaced by the upstream's own address.
  EXPECT_EQ(got.Values("Host"), std::vector<std::string>{"localhost:" + std::to_string(up.server.Port())});
  // Both spellings accumulate under one name; "Content-Type" sorts before "content-type".
  EXPECT_EQ(got.Values("Content-Type"), (std::vector<std::string>{"text/b", "text/a"}));
  EXPECT_EQ(got.Values("X-Multi-Value"), (std::vector<std::string>{"1", "2", "3"}));
  // The two addresses the visitor claimed are replaced, not extended, so the upstream sees only
  // the remote address given with the request.
  EXPECT_EQ(got.Values("X-Forwarded-For"), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(got.Values("X-Forwarded-Proto"), std::vector<std::string>{"https"});
  // Computed from the five bytes of "hello"; the caller's 999 is ignored.
  EXPECT_EQ(got.Values("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_FALSE(got.Has("Transfer-Encoding"));
  EXPECT_FALSE(got.Has("Trailer"));
  EXPECT_EQ(got.Values("X-Empty"), std::vector<std::string>{""});
  EXPECT_FALSE(got.Has("X-Absent"));
  EXPECT_FALSE(got.Has("X-No-Values"));
  EXPECT_EQ(got.body, "hello");
  // What the HTTP client would have added by itself.
  EXPECT_FALSE(got.Has("Accept"));
  // libcurl can add "Expect: 100-continue" to a request with a body, and it sends an Accept header
  // by default.
  EXPECT_FALSE(got.Has("Expect"));
  EXPECT_EQ(got.Values("User-Agent"), std::vector<std::string>{kDefaultAgent});
  EXPECT_EQ(got.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});

  // Names go out canonical, and the two forwarding headers come after every copied one.
  std::size_t forwardedAt = 0;
  // forwardedAt stays 0 until X-Forwarded-For turns up, so a copied header met later finds it
  // non-zero and fails. The check after the loop also fails if the header is missing or comes
  // first.
  for (std::size_t i = 0; i < got.headers.size(); ++i) {
    const std::string& name = got.headers[i].first;
    EXPECT_EQ(name, client::forwarder::CanonicalName(name));
    if (name == "X-Multi-Value" || name == "Content-Type" || name == "X-Empty") {
      EXPECT_EQ(forwardedAt, 0u);
    }
    if (name == "X-Forwarded-For" && forwardedAt == 0) forwardedAt = i;
  }
  EXPECT_GT(forwardedAt, 0u);
}

TEST(ForwardRequest, ForwardedProtoIsHowTheVisitorCameNeverWhatItClaims) {
  Upstream up;
  struct Case {
    client::forwarder::VisitorScheme scheme;
    const char* claimed;  // the visitor's own X-Forwarded-Proto
    const char* sent;
  };
  // In each row the claim is the opposite of the real scheme, so passing the claim on could not
  // succeed by chance.
  for (const Case c : {Case{client::forwarder::VisitorScheme::kHttp, "https", "http"},
                       Case{client::forwarder::VisitorScheme::kHttps, "http", "https"}}) {
    ForwardRequest request = Request("GET", "/api", {{"X-Forwarded-Proto", {{c.claimed}}}});
    request.scheme = c.scheme;
    EXPECT_EQ(up.Send(std::move(request)).Values("X-Forwarded-Proto"), std::vector<std::string>{c.sent});
  }
}

TEST(ForwardRequest, ForwardingHeadersAreSetEvenForAnEmptyRemote) {
  Upstream up;
  RawRequest got = up.Send(Request("GET", "/api", {{"X-Forwarded-For", {{"1.1.1.1"}}}}, std::nullopt, ""));
  EXPECT_EQ(got.Values("X-Forwarded-For"), std::vector<std::string>{""});
  EXPECT_EQ(got.Values("X-Forwarded-Proto"), std::vector<std::string>{"https"});
}

TEST(ForwardRequest, ForwardedHostIsTheHostTheClientUsedOrNothing) {
  Upstream up;
  ForwardRequest named = Request("GET", "/api", {{"X-Forwarded-Host", {{"spoofed.test"}}}});
  // The port is part of the host the client used and must reach the upstream with it.
  named.host = "myapp.test:8443";
  EXPECT_EQ(up.Send(std::move(named)).Values("X-Forwarded-Host"), std::vector<std::string>{"myapp.test:8443"});
  // Without a known host, a client's own claim is not passed on either.
  RawRequest unnamed = up.Send(Request("GET", "/api", {{"x-forwarded-host", {{"spoofed.test"}}}}));
  EXPECT_FALSE(unnamed.Has("X-Forwarded-Host"));
}

TEST(ForwardRequest, HopByHopHeadersStayOnTheirHop) {
  Upstream up;
  // X-Private is an ordinary name and is dropped only because Connection lists it, after "close"
  // and a comma. X-Kept shows that names not listed still pass.
  RawRequest got = up.Send(Request("GET", "/api",
                                   {{"Connection", {{"close, X-Private"}}},
                                    {"X-Private", {{"1"}}},
                                    {"Keep-Alive", {{"timeout=5"}}},
                                    {"Upgrade", {{"h2c"}}},
                                    {"Expect", {{"100-continue"}}},
                                    {"X-Kept", {{"yes"}}}}));
  for (const char* name : {"Connection", "X-Private", "Keep-Alive", "Upgrade", "Expect"}) {
    EXPECT_FALSE(got.Has(name)) << name;
  }
  EXPECT_EQ(got.Values("X-Kept"), std::vector<std::string>{"yes"});
}

TEST(ForwardRequest, MethodTargetAndBodyRules) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    common::HeaderMap headers;
    std::optional<std::string> body;
    std::string wantMethod;
    std::string wantTarget;
    std::optional<std::string> wantLength;  // nullopt: no Content-Length at all
    bool wantGzipOffer;
  };
  // GET without a body has no Content-Length, while PUT with an empty body states 0. The path rows
  // make sure that neither dot segments nor percent escapes are normalized on the way. HEAD and
  // Range switch the gzip offer off: "bytes=0-1" of a compressed answer would be two bytes of gzip
  // data that cannot be decoded alone.
  const std::vector<Case> cases = {
      {"empty method is GET", "", "/api/a", {}, std::nullopt, "GET", "/api/a", std::nullopt, true},
      {"GET without body has no length", "GET", "/api/a?q=1", {}, "", "GET", "/api/a?q=1", std::nullopt, true},
      {"GET with a body sends it", "GET", "/api/a", {}, "xyz", "GET", "/api/a", "3", true},
      {"PUT with empty body says 0", "PUT", "/api/a", {}, "", "PUT", "/api/a", "0", true},
      {"custom method", "PURGE", "/api/a", {}, "b", "PURGE", "/api/a", "1", true},
      {"HEAD offers no gzip", "HEAD", "/api/a", {}, std::nullopt, "HEAD", "/api/a", std::nullopt, false},
      {"dot segments are not squashed", "GET", "/api/a/../b/./c", {}, std::nullopt, "GET", "/api/a/../b/./c",
       std::nullopt, true},
      {"percent escapes stay", "GET", "/api/a%2Fb?x=%20", {}, std::nullopt, "GET", "/api/a%2Fb?x=%20", std::nullopt,
       true},
      {"Range suppresses the gzip offer", "GET", "/api/a", {{"Range", {{"bytes=0-1"}}}}, std::nullopt, "GET", "/api/a",
       std::nullopt, false},
  };
  Upstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRequest got = up.Send(Request(c.method, c.path, c.headers, c.body));
    EXPECT_EQ(got.method, c.wantMethod);
    EXPECT_EQ(got.target, c.wantTarget);
    if (c.wantLength) {
      EXPECT_EQ(got.Values("Content-Length"), std::vector<std::string>{*c.wantLength});
    } else {
      EXPECT_FALSE(got.Has("Content-Length"));
    }
    EXPECT_EQ(got.Has("Accept-Encoding"), c.wantGzipOffer);
    // libcurl labels a POST body as form data unless told otherwise. No row supplies a type, so
    // none may appear.
    EXPECT_FALSE(got.Has("Content-Type"));
    EXPECT_EQ(got.body, c.body.value_or(""));
  }
}

TEST(ForwardRequest, UserAgentAcceptAndAcceptEncodingFromTheMap) {
  struct Case {
    const char* name;
    common::HeaderMap headers;
    std::vector<std::string> wantAgent;
    std::vector<std::string> wantAccept;
    std::vector<std::string> wantEncoding;
  };
  // The rows treat lists differently: only the first User-Agent value goes out, while both Accept
  // values do. A caller's own Accept-Encoding replaces the gzip offer and is not added to it.
  const std::vector<Case> cases = {
      {"first agent value only", {{"user-agent", {{"first/1", "second/2"}}}}, {"first/1"}, {}, {"gzip"}},
      {"an empty agent sends none", {{"User-Agent", {{""}}}}, {}, {}, {"gzip"}},
      {"accept is forwarded", {{"accept", {{"text/html", "*/*;q=0.1"}}}}, {kDefaultAgent},
       {"text/html", "*/*;q=0.1"}, {"gzip"}},
      {"the caller's encoding replaces the offer", {{"Accept-Encoding", {{"br"}}}}, {kDefaultAgent}, {}, {"br"}},
  };
  Upstream up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRequest got = up.Send(Request("GET", "/api", c.headers));
    EXPECT_EQ(got.Values("User-Agent"), c.wantAgent);
    EXPECT_EQ(got.Values("Accept"), c.wantAccept);
    EXPECT_EQ(got.Values("Accept-Encoding"), c.wantEncoding);
  }
}

TEST(ForwardRequest, LargeBodyGoesOutWithoutExpectAndIntact) {
  Upstream up;
  std::string body(3 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). That length does not divide the usual
  // power-of-two buffer sizes, so a lost, repeated or swapped block changes the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  RawRequest got = up.Send(Request("POST", "/api/upload", {{"Content-Type", {{"application/octet-stream"}}}}, body));
  EXPECT_FALSE(got.Has("Expect"));
  EXPECT_EQ(got.Values("Content-Type"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(got.Values("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  // Compared inside EXPECT_TRUE, so that a failure does not print two bodies of 3 MiB.
  EXPECT_TRUE(got.body == body);
}

TEST(CanonicalName, FormsOfHeaderNames) {
  // Only a hyphen starts a new capital, so "x_y" becomes "X_y". A name with a character not
  // allowed in header names, such as a space or "é", comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"-x", "-X"}, {"x_y", "X_y"},
      {"bad name", "bad name"}, {"", ""}, {"é-x", "é-x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(client::forwarder::CanonicalName(in), want) << in;
}

}  // namespace
}  // namespace forwarder_test
