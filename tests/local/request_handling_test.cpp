// The pure pieces of request handling: targets, clean paths, header names, reply framing and
// the banner.
#include "client/local/request_handling.h"

#include <gtest/gtest.h>

#include "client/local/banner.h"
#include "console/box.h"
#include "routing/route.h"

#include <algorithm>

namespace {

using client::local::CleanPath;
using client::local::MakeReply;
using client::local::RequestUri;
using client::local::SplitRequestTarget;
using client::local::SplitTarget;

// Traced for "/a/b/../../..": the first two ".." remove b and a, the third finds nothing left, and
// the result is "/". A slash at the end survives, as in "/a/b/../" giving "/a/", but a final dot
// segment does not add one: "/a/./b/." gives "/a/b".
TEST(CleanPath, MatchesTheCleanForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/a/b/c", "/a/b/c"},
      {"/a/b/", "/a/b/"},            // trailing slash kept
      {"//a///b", "/a/b"},           // repeated slashes collapse
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},        // never above the root
      {"/../etc/passwd", "/etc/passwd"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"a/b", "/a/b"},
      {"/a..b/.c/", "/a..b/.c/"},    // dots inside names are ordinary
      {"/%2e%2e/x", "/%2e%2e/x"},    // encoded dots are not segments
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// Runs the split and the join together, so a target has to come back in the form it was sent:
// "%20" and "%2F" stay encoded. An absolute URL loses its scheme and host, and without a path it
// gives an empty string, as does the host and port of a CONNECT.
TEST(SplitTarget, PathAndQueryInEncodedForm) {
  struct Case {
    const char* method;
    const char* target;
    const char* uri;
  };
  const Case cases[] = {
      {"GET", "/api/users?id=3", "/api/users?id=3"},
      {"GET", "/a%20b?x=%2F&y", "/a%20b?x=%2F&y"},
      {"GET", "/a?", "/a"},  // an empty query adds no "?"
      {"GET", "http://app.test/p?q=1", "/p?q=1"},
      {"GET", "http://app.test", ""},
      {"CONNECT", "app.test:443", ""},
      {"POST", "/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestUri(SplitRequestTarget(c.method, c.target)), c.uri) << c.target;
}

// The first letter and each letter right after a hyphen become upper case, the others lower. In
// "x-1a" the digit follows the hyphen, so the a stays small. A name with a space or a non-ASCII
// letter is no valid header name and comes back unchanged.
TEST(CanonicalHeaderName, UpperAfterHyphens) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"etag", "Etag"},
      {"x-1a", "X-1a"},                 {"a--b", "A--B"},                       {"bad name", "bad name"},
      {"ünicode", "ünicode"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(client::local::CanonicalHeaderName(in), out) << in;
}

// Both spellings have to land under the one key "Accept", with the second value appended, not
// replacing the first.
TEST(AddHeader, MergesSpellingsInOrder) {
  common::HeaderMap map;
  client::local::AddHeader(map, "accept", "a");
  client::local::AddHeader(map, "ACCEPT", "b");
  client::local::AddHeader(map, "X-Id", "1");
  ASSERT_EQ(map.size(), 2u);
  // A map entry is an optional list of values, hence the dereference.
  EXPECT_EQ(*map["Accept"], (std::vector<std::string>{"a", "b"}));
}

client::forwarder::ForwardResult Result(std::int64_t status, common::HeaderMap headers, std::string body) {
  return {status, common::MakeHeaders(std::move(headers)), common::MakeBody(std::move(body)), "http://localhost:3000", 1};
}

// The upstream's framing and connection headers are dropped and the length is counted from the
// body, so "hello" gives "5" and not the announced 999. X-Bell disappears altogether because its
// only value is a control character, and Absent because it has no value list.
TEST(MakeReply, CanonicalNamesAllValuesInOrderAndOwnFraming) {
  const auto reply = MakeReply("GET", Result(201,
                                             {{"set-cookie", std::vector<std::string>{"a=1", "b=2"}},
                                              {"x-multi", std::vector<std::string>{"z", "y", "x"}},
                                              {"Content-Length", std::vector<std::string>{"999"}},
                                              {"Transfer-Encoding", std::vector<std::string>{"chunked"}},
                                              {"connection", std::vector<std::string>{"close"}},
                                              // A value that would end its line early is left out,
                                              // the other values of the header kept.
                                              {"X-Split", std::vector<std::string>{"a\r\nInjected: 1", "ok"}},
                                              {"X-Bell", std::vector<std::string>{"\x07"}},
                                              {"Absent", std::nullopt}},
                                             "hello"));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.contentLength, "5");
  EXPECT_EQ(*reply.body, "hello");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Multi", "z"}, {"X-Multi", "y"}, {"X-Multi", "x"},
      {"X-Split", "ok"}};
  auto fields = reply.fields;
  // Sorting makes the check independent of the order in which the map yields names. It has to be
  // stable: values under one name compare equal, and their order, such as z, y, x for X-Multi, is
  // part of what is tested.
  std::stable_sort(fields.begin(), fields.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(fields, expected);
}

// A reply without a body may still announce a length: HEAD and 304 pass on the upstream's value,
// while 204 drops it even when it is "0". For the GET with status 200 the four bytes of the body
// count, not the announced 1.
TEST(MakeReply, BodylessAnswers) {
  struct Case {
    const char* method;
    int status;
    // Null means that the upstream sent no Content-Length.
    const char* upstreamLength;
    // An empty string means that the reply carries no length.
    const char* contentLength;
  };
  const Case cases[] = {
      {"HEAD", 200, "1234", "1234"},  // HEAD keeps the length the upstream announced
      {"HEAD", 200, nullptr, ""},
      {"GET", 304, "77", "77"},
      {"GET", 204, "0", ""},
      {"GET", 200, "1", "4"},  // a body is always framed by its real length
  };
  for (const Case& c : cases) {
    common::HeaderMap headers;
    if (c.upstreamLength) headers["Content-Length"] = std::vector<std::string>{c.upstreamLength};
    // Only GET with status 200 is given the body "body"; the other rows get an empty one.
    const auto reply = MakeReply(c.method, Result(c.status, headers, std::string(c.status == 200 && std::string(c.method) == "GET" ? "body" : "")));
    EXPECT_EQ(reply.contentLength, c.contentLength) << c.method << " " << c.status;
  }
  // 42 lies below the three-digit range of HTTP status codes, so the reply carries 502 in its
  // place.
  EXPECT_EQ(MakeReply("GET", Result(42, {}, "x")).status, 502);
  // A 502 of the forwarder itself has no header map.
  const auto failed = MakeReply("GET", {502, nullptr, common::MakeBody("no route matched: /x"), "—", 0});
  EXPECT_EQ(failed.status, 502);
  // A null header map has to count as empty and must not be dereferenced.
  EXPECT_TRUE(failed.fields.empty());
  EXPECT_EQ(*failed.body, "no route matched: /x");
}

TEST(Banner, LinesInOrder) {
  // The Domain line is an address that works as shown: the port is left out only when it is the
  // one https:// implies.
  struct Case {
    std::int64_t port;
    const char* domainLine;
    const char* listenLine;
  };
  // Port 80 is listed because it is the default of http and not of https, so it must still appear
  // in the address.
  const Case cases[] = {
      {443, "Domain  : \033[32mhttps://app.test\033[0m", "Listen  : 127.0.0.1:443"},
      {8443, "Domain  : \033[32mhttps://app.test:8443\033[0m", "Listen  : 127.0.0.1:8443"},
      {80, "Domain  : \033[32mhttps://app.test:80\033[0m", "Listen  : 127.0.0.1:80"},
  };
  const routing::Table table = routing::NewTable({routing::Rule{"/", 3000, "http"}});
  for (const Case& c : cases) {
    // Adds the port to each failure message in the loop, as the checks themselves do not name it.
    SCOPED_TRACE(c.port);
    const auto lines = client::local::BannerLines("app.test", c.port, table);
    // An ASSERT, because the code below indexes up to lines[5] and starts an iterator at 6. Seven
    // lines also mean at least one line of the route table.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "\033[1mPontivex\033[0m — local HTTPS mode");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], c.domainLine);
    EXPECT_EQ(lines[3], c.listenLine);
    EXPECT_EQ(lines[4], "Cert    : self-signed  \033[33m(browser → Advanced → Proceed)\033[0m");
    EXPECT_EQ(lines[5], "Routes  :");
    // From the seventh line on, the banner must equal what TableLines gives for the same table, so
    // the layout of the routes is not fixed here.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), console::TableLines(table));
  }

  EXPECT_EQ(client::local::AddingLine("app.test"),
            "\033[34m[*]\033[0m Adding \033[32mapp.test\033[0m → 127.0.0.1 to /etc/hosts…\n");
  EXPECT_EQ(client::local::GeneratingLine("app.test"), "\033[34m[*]\033[0m Generating self-signed cert for app.test…\n");
  EXPECT_EQ(client::local::RemovingLine(), "\n\033[36m[*]\033[0m Removing /etc/hosts entry…\n");
  EXPECT_EQ(client::local::HostsFailureBlock("boom"),
            "\033[31m[✗]\033[0m boom\n\n    Re-run with: sudo pontivex ... (or add to /etc/hosts manually)\n\n");
}

}  // namespace
