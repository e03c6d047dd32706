/*
 * Checks how a flag string becomes a routing rule, how rules are ordered into a table, and which
 * rule a request path selects. Parsing and matching run through case tables, while ordering is
 * read back as plain strings. The parts build on each other: matching takes the longest prefix
 * that fits, which agrees with the longest-first order the table keeps, and equal prefixes fall
 * back to the order in which they were given.
 */
#include "routing/route.h"

#include <gtest/gtest.h>

namespace routing {
namespace {

// Inputs that break two rules at once pin the order of the checks. The overall form comes first,
// then the prefix, the port and the scheme: "api:x" is blamed on its prefix, and "/api:x:ftp" on
// its port.
TEST(ParseFlag, AcceptsRulesAndRejectsWithTheFirstFailingCheck) {
  struct Case {
    std::string value;
    std::string prefix;  // expected on success
    std::int64_t port;
    std::string scheme;
    std::string error;   // expected message on failure
  };
  // Ports run from 1 to 65535. A plus sign or leading zeros are accepted and dropped, so "+8000"
  // and "08000" both give 8000, but a leading space is not. The scheme defaults to http when left
  // out, yet a trailing colon with nothing after it is an error. The last row holds a real
  // newline, which the message must show escaped.
  const Case cases[] = {
      {"/:3000", "/", 3000, "http", ""},
      {"/api:8443:https", "/api", 8443, "https", ""},
      {"/api:+8000", "/api", 8000, "http", ""},
      {"/api:08000", "/api", 8000, "http", ""},
      {"/a b?#/:1", "/a b?#/", 1, "http", ""},
      {"/api:0", "", 0, "", R"(invalid route "/api:0": bad port "0")"},
      {"/api:65536", "", 0, "", R"(invalid route "/api:65536": bad port "65536")"},
      {"/api:-1", "", 0, "", R"(invalid route "/api:-1": bad port "-1")"},
      {"/api: 8000", "", 0, "", R"(invalid route "/api: 8000": bad port " 8000")"},
      {"/api:", "", 0, "", R"(invalid route "/api:": bad port "")"},
      {"/api:99999999999999999999999", "", 0, "",
       R"(invalid route "/api:99999999999999999999999": bad port "99999999999999999999999")"},
      {"/api:8000:", "", 0, "", R"(invalid route "/api:8000:": scheme must be http or https)"},
      {"/api:8000:HTTPS", "", 0, "", R"(invalid route "/api:8000:HTTPS": scheme must be http or https)"},
      {"/api:8000:https:x", "", 0, "", R"(invalid route "/api:8000:https:x": scheme must be http or https)"},
      {"/api", "", 0, "", R"(invalid route "/api": expected /prefix:port[:scheme])"},
      {"", "", 0, "", R"(invalid route "": expected /prefix:port[:scheme])"},
      {":8000", "", 0, "", R"(invalid route ":8000": prefix must start with /)"},
      {"api:8000", "", 0, "", R"(invalid route "api:8000": prefix must start with /)"},
      {"api:x", "", 0, "", R"(invalid route "api:x": prefix must start with /)"},
      {"/api:x:ftp", "", 0, "", R"(invalid route "/api:x:ftp": bad port "x")"},
      {"/\n:x", "", 0, "", R"(invalid route "/\n:x": bad port "x")"},
  };
  for (const Case& c : cases) {
    const auto rule = ParseFlag(c.value);
    // An empty expected message marks a row that must parse. The ASSERT comes first because the
    // rule is dereferenced on the next line.
    if (c.error.empty()) {
      ASSERT_TRUE(rule) << c.value << ": " << rule.error().message();
      EXPECT_EQ(*rule, (Rule{c.prefix, c.port, c.scheme})) << c.value;
    } else {
      ASSERT_FALSE(rule) << c.value;
      EXPECT_EQ(rule.error().message(), c.error);
      // A bad flag is an error of its own with no wrapped cause, even when the port is too long
      // for an integer.
      EXPECT_FALSE(rule.error().Cause());
    }
  }
}

// Writes each rule as prefix:port in table order. The port is included because two rules may share
// a prefix, and the prefix alone would not show which came first.
std::vector<std::string> Prefixes(const Table& table) {
  std::vector<std::string> out;
  for (const Rule& r : table.Rules()) out.push_back(r.prefix + ":" + std::to_string(r.port));
  return out;
}

TEST(NewTable, OrdersLongestPrefixFirstAndKeepsOptionOrderOnTies) {
  EXPECT_EQ(Prefixes(NewTable({{"/", 3000, "http"}, {"/api", 8000, "http"}, {"/api/admin", 9000, "http"}})),
            (std::vector<std::string>{"/api/admin:9000", "/api:8000", "/:3000"}));
  // The two "/api" rules tie, so 8000 must stay ahead of 9000. "/ws" is given first but is one
  // character shorter, so it has to move behind both.
  std::vector<Rule> input{{"/ws", 4000, "http"}, {"/api", 8000, "http"}, {"/api", 9000, "http"}, {"/", 3000, "http"}};
  const std::vector<Rule> copy = input;
  const Table table = NewTable(input);
  EXPECT_EQ(Prefixes(table), (std::vector<std::string>{"/api:8000", "/api:9000", "/ws:4000", "/:3000"}));
  // The caller's vector must come out unchanged; sorting it in place would fail here.
  EXPECT_EQ(input, copy);
  EXPECT_EQ(table.Match("/api/x")->port, 8000);
}

TEST(Table, MatchPicksTheLongestPrefixOnASegmentBoundary) {
  const Table table = NewTable({{"/api/admin", 9000, "http"}, {"/api", 8000, "http"}, {"/", 3000, "http"}});
  struct Case {
    std::string path;
    const char* prefix;  // nullptr: no match
  };
  // After a prefix such as "/api" the path must end or go on with a slash, "?" or "#", so "/apix"
  // falls through to "/". The root prefix is not held to that and takes "/apix" as well.
  // Comparison is case-sensitive, and paths without a leading slash match nothing, not even "/".
  const Case cases[] = {
      {"/api", "/api"},        {"/api/users", "/api"},         {"/api?x=1", "/api"},
      {"/api#top", "/api"},    {"/apix", "/"},                 {"/api/admin/users", "/api/admin"},
      {"/api/admins", "/api"}, {"/API", "/"},                  {"/?q=1", "/"},
      {"", nullptr},           {"*", nullptr},
  };
  for (const Case& c : cases) {
    const Rule* rule = table.Match(c.path);
    if (!c.prefix) {
      EXPECT_EQ(rule, nullptr) << c.path;
    } else {
      ASSERT_NE(rule, nullptr) << c.path;
      EXPECT_EQ(rule->prefix, c.prefix) << c.path;
    }
  }
}

// The boundary is looked for after the whole prefix, its own slash included. In "/api/users" the
// next character is "u", so the rule does not apply, while "/api//x" has a second slash there and
// matches.
TEST(Table, PrefixEndingInSlashMatchesOnlyItselfAndSeparators) {
  const Table table = NewTable({{"/api/", 8000, "http"}});
  for (const char* yes : {"/api/", "/api//x", "/api/?q"}) EXPECT_NE(table.Match(yes), nullptr) << yes;
  for (const char* no : {"/api/users", "/api", "/"}) EXPECT_EQ(table.Match(no), nullptr) << no;
  EXPECT_EQ(NewTable({}).Match("/"), nullptr);
}

// Target only joins the fields and checks nothing, so a port of -1 and a scheme of ftp appear as
// they are. The table's string follows match order, not the order of the arguments.
TEST(Rule, TargetAndTableString) {
  EXPECT_EQ((Rule{"/", 8000, "http"}).Target(), "http://localhost:8000");
  EXPECT_EQ((Rule{"/", -1, "ftp"}).Target(), "ftp://localhost:-1");
  EXPECT_EQ(NewTable({{"/", 3000, "http"}, {"/api", 8443, "https"}}).String(),
            "/api → https://localhost:8443, / → http://localhost:3000");
}

}  // namespace
}  // namespace routing
