// The four outcomes of Forward: no route, a request that cannot be built, an upstream failure,
// and an answer, each with its status, map, body, target, duration and event.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "harness.h"
#include "testing/upstream_server.h"

namespace forwarder_test {
namespace {

using testutil::RawRequest;
using testutil::Reply;
using testutil::UpstreamServer;

// A port on 127.0.0.1 where nothing listens: bound once, then released.
int UnusedPort() {
  // Port 0 lets the system pick a free port. The number is read while the acceptor is still open,
  // and its destructor closes the socket on return.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// One request the forwarder must turn down itself. The expected status, null headers, zero
// duration and lack of events are the same for each row, so only the body and target vary here.
struct RefusalCase {
  const char* name;
  std::string method;
  std::string path;
  common::HeaderMap headers;
  std::string bodyPrefix;  // the body must start with this
  bool routed;             // target is the rule's (else "—")
  // Set for the no-route rows, whose whole text is known. The other rows compare only the start of
  // the message.
  bool exactBody;
};

// The upstream server outlives the loop, so its connection count at the end covers all the rows
// together.
TEST(ForwardOutcomes, RefusalsBeforeAnythingIsSentReachNoUpstream) {
  UpstreamServer upstream([](const RawRequest&) { return Reply{}; });
  const int port = upstream.Port();
  const std::string target = "http://localhost:" + std::to_string(port);
  // "/apix" starts with "/api", but the next character is "x" and not a separator, so the rule
  // does not apply. The last three rows do match the rule and fail later, at the method or the
  // URL, which is why they carry the rule's target.
  const std::vector<RefusalCase> cases = {
      {"no rule matches", "GET", "/x", {}, "no route matched: /x", false, true},
      {"empty path matches nothing, not even /", "GET", "", {}, "no route matched: ", false, true},
      {"prefix must end at a separator", "GET", "/apix", {}, "no route matched: /apix", false, true},
      {"method is not a token", "GE T", "/api/a", {}, "invalid method", true, false},
      {"method with a line break", "GET\r\n", "/api/a", {}, "invalid method", true, false},
      {"URL does not parse", "GET", "/api/a b", {}, "parse ", true, false},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row keeps the event check below about that row alone.
    Harness h(OneRule("/api", port));
    ForwardResult r = h.Forward(Request(c.method, c.path, c.headers));
    EXPECT_EQ(r.status, 502);
    // Null headers mark an answer made by the forwarder itself. A relayed answer carries a map,
    // even when its status is an error.
    EXPECT_EQ(r.headers, nullptr);
    if (c.exactBody) {
      EXPECT_EQ(BodyOf(r), c.bodyPrefix);
    } else {
      EXPECT_TRUE(BodyOf(r).starts_with(c.bodyPrefix)) << BodyOf(r);
    }
    EXPECT_EQ(r.target, c.routed ? target : "—");
    // Exactly zero, because no exchange was started that could be timed.
    EXPECT_EQ(r.durationMs, 0);
    EXPECT_TRUE(h.events.empty());
  }
  // This counts connections and not requests, so it also catches a row that opened a socket and
  // then gave up.
  EXPECT_EQ(upstream.Connections(), 0);
}

// These requests do find a rule and fail on the way to the upstream. Their bodies carry the
// "upstream: " prefix, which sets them apart from the refusals in the test above.
TEST(ForwardOutcomes, UpstreamFailuresAre502WithMeasuredDurationAndNoEvent) {
  UpstreamServer upstream([](const RawRequest&) { return Reply{}; });
  struct Case {
    const char* name;
    routing::Table table;
    common::HeaderMap headers;
    std::string bodyContains;
  };
  const int closed = UnusedPort();
  // Apart from the first row, the rules name the port of a live server. Those failures therefore
  // come from the scheme, the header check or the TLS handshake, and not from a refused
  // connection.
  const std::vector<Case> cases = {
      {"nothing listens", OneRule("/", closed), {}, ""},
      {"scheme other than http and https", OneRule("/", upstream.Port(), "ftp"), {}, ""},
      {"header value with a line break", OneRule("/", upstream.Port()), {{"X-Bad", {{"a\r\nInjected: 1"}}}},
       "invalid header field value for \"X-Bad\""},
      {"header name that is not a token", OneRule("/", upstream.Port()), {{"Bad Name", {{"v"}}}},
       "invalid header field name"},
      {"plain HTTP spoken to a TLS-less port as https", OneRule("/", upstream.Port(), "https"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.table);
    ForwardResult r = h.Forward(Request("GET", "/thing", c.headers));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.headers, nullptr);
    EXPECT_TRUE(BodyOf(r).starts_with("upstream: ")) << BodyOf(r);
    EXPECT_NE(BodyOf(r).find(c.bodyContains), std::string::npos) << BodyOf(r);
    // Taken from the rule, because the scheme differs between rows and belongs to the reported
    // target.
    EXPECT_EQ(r.target, c.table.Rules()[0].Target());
    // A refused connection can take less than a millisecond, so zero is allowed. The upper bound
    // catches a failure that hangs before it is reported.
    EXPECT_GE(r.durationMs, 0);
    EXPECT_LT(r.durationMs, 5000);
    EXPECT_TRUE(h.events.empty());
  }
  // Neither the refused header nor the bad name produced a request on the wire.
  for (const auto& req : upstream.Requests()) EXPECT_FALSE(req.Has("Injected"));
}

// A 404 from the upstream is passed on like any other answer and recorded in one event, unlike the
// 502 answers the forwarder makes up when it gets none.
TEST(ForwardOutcomes, ErrorStatusIsAnAnswerWithItsHeadersBodyAndEvent) {
  UpstreamServer upstream([](const RawRequest&) {
    return Reply{404, {{"X-Reason", "missing"}, {"Content-Type", "text/plain"}}, "not here"};
  });
  Harness h(OneRule("/api", upstream.Port()));
  ForwardRequest req = Request("POST", "/api/users?id=3", {{"x-trace", {{"t1"}}}}, "payload", "203.0.113.5");
  // Both handles are taken before the call, so that the event can be compared with what the caller
  // passed in.
  const common::Headers sentHeaders = req.headers;
  const common::Body sentBody = req.body;
  ForwardResult r = h.Forward(req);

  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(BodyOf(r), "not here");
  EXPECT_EQ(r.target, "http://localhost:" + std::to_string(upstream.Port()));
  EXPECT_EQ(ValuesOf(r.headers, "X-Reason"), std::vector<std::string>{"missing"});
  // "not here" is 8 characters long. The handler sets no Content-Length itself.
  EXPECT_EQ(ValuesOf(r.headers, "Content-Length"), std::vector<std::string>{"8"});

  // An assertion that ends the test here, because the next line would index an empty list if no
  // event had been recorded.
  ASSERT_EQ(h.events.size(), 1u);
  const common::InspectorEvent& e = h.events[0];
  EXPECT_TRUE(e.requestId.starts_with("0x"));
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/api/users?id=3");
  EXPECT_EQ(e.headers, sentHeaders);  // the caller's map itself, without the forwarding headers
  EXPECT_EQ(e.reqBody, sentBody);
  EXPECT_EQ(e.statusCode, 404);
  // The event and the result must agree on headers, body and duration, so the inspector shows what
  // the caller got.
  EXPECT_EQ(e.resHeaders, r.headers);
  EXPECT_EQ(*e.resBody, BodyOf(r));
  EXPECT_EQ(e.durationMs, r.durationMs);
  EXPECT_EQ(e.remoteIp, "203.0.113.5");
  EXPECT_GT(e.timestamp.unixSeconds, 0);
}

// "/api/admin/x" fits both rules. The longer prefix has to win although it is listed second, so
// taking the first match would send r2 to the wrong server.
TEST(ForwardOutcomes, PathRoutingPicksTheRuleAndKeepsTheRequestTarget) {
  UpstreamServer api([](const RawRequest&) { return Reply{200, {}, "api"}; });
  UpstreamServer admin([](const RawRequest&) { return Reply{200, {}, "admin"}; });
  Harness h(routing::NewTable({routing::Rule{"/api", api.Port(), "http"}, routing::Rule{"/api/admin", admin.Port(), "http"}}));

  ForwardResult r1 = h.Forward(Request("GET", "/api/users?id=3"));
  ForwardResult r2 = h.Forward(Request("GET", "/api/admin/x?y=1#frag"));
  EXPECT_EQ(BodyOf(r1), "api");
  EXPECT_EQ(BodyOf(r2), "admin");
  EXPECT_EQ(r2.target, "http://localhost:" + std::to_string(admin.Port()));
  ASSERT_EQ(api.Requests().size(), 1u);
  // The matched prefix is not stripped: the upstream sees the whole path with its query.
  EXPECT_EQ(api.Requests()[0].target, "/api/users?id=3");
  EXPECT_EQ(api.Requests()[0].Header("Host"), "localhost:" + std::to_string(api.Port()));
  ASSERT_EQ(admin.Requests().size(), 1u);
  EXPECT_EQ(admin.Requests()[0].target, "/api/admin/x?y=1");  // no fragment on the wire
}

// The server accepts the request and stays silent, so only the forwarder's own time-out can end
// the exchange.
TEST(ForwardOutcomes, TimeOutWhileWaitingForTheHeadIsAnUpstreamFailure) {
  UpstreamServer upstream([](const RawRequest&) {
    Reply reply;
    reply.neverAnswer = true;
    return reply;
  });
  client::forwarder::ProxyOptions options;
  options.timeout = std::chrono::milliseconds(300);
  Harness h(OneRule("/", upstream.Port()), options);
  // Started after the harness is built, so that its setup does not count towards the elapsed time.
  const auto began = std::chrono::steady_clock::now();
  ForwardResult r = h.Forward(Request("GET", "/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(BodyOf(r).starts_with("upstream: ")) << BodyOf(r);
  EXPECT_GE(r.durationMs, 250);  // curl measures its own start a little later
  // Ten times the 300 ms time-out, which leaves room for a slow machine and still shows that the
  // deadline ended the wait.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_TRUE(h.events.empty());
}

// Each block builds its own harness, so a connection accepted under one trust setting cannot be
// reused under another.
TEST(ForwardOutcomes, TlsIsVerifiedForLocalhostUnlessInsecure) {
  UpstreamServer upstream([](const RawRequest&) { return Reply{200, {}, "secret"}; }, {.tls = true});
  const routing::Table table = OneRule("/", upstream.Port(), "https");
  {
    SCOPED_TRACE("untrusted certificate");
    Harness h(table);
    ForwardResult r = h.Forward(Request("GET", "/"));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(BodyOf(r).starts_with("upstream: ")) << BodyOf(r);
    EXPECT_TRUE(h.events.empty());
  }
  {
    SCOPED_TRACE("trusted certificate for localhost");
    client::forwarder::ProxyOptions options;
    // Verification stays on here. The server's certificate is merely added as one to trust, and it
    // must also hold for the name localhost.
    options.caPem = upstream.CertificatePem();
    Harness h(table, options);
    ForwardResult r = h.Forward(Request("GET", "/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(BodyOf(r), "secret");
  }
  {
    SCOPED_TRACE("insecure");
    // The options are the defaults, as in the first block, so the flag alone turns the 502 into a
    // 200.
    Harness h(table, {}, /*insecure=*/true);
    ForwardResult r = h.Forward(Request("GET", "/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(h.events.size(), 1u);
  }
}

TEST(ForwardOutcomes, ConnectionsAreReusedBetweenExchanges) {
  // Echoing the target shows at once if an answer is matched to the wrong exchange.
  UpstreamServer upstream([](const RawRequest& req) { return Reply{200, {}, req.target}; });
  Harness h(OneRule("/", upstream.Port()));
  for (int i = 0; i < 5; ++i) {
    ForwardResult r = h.Forward(Request("GET", "/n" + std::to_string(i)));
    EXPECT_EQ(BodyOf(r), "/n" + std::to_string(i));
  }
  // Each exchange ends before the next one begins, so a single connection can serve all five.
  EXPECT_EQ(upstream.Connections(), 1);
}

}  // namespace
}  // namespace forwarder_test
