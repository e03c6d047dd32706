/*
 * Checks how an argument list becomes options, or a message with an exit status, by calling the
 * parser directly and starting no program. The parsing tests go through Parse, whose second
 * argument takes the place of the token from the environment. An accepted command line yields
 * options; help and errors yield none and are judged by their exit status, 0 or 2, and their exact
 * text. That text is compared with UsageText(), whose own shape the last test pins down.
 */
#include "client/options.h"

#include <gtest/gtest.h>

namespace client {
namespace {

ParseOutcome Parse(std::vector<std::string> args, std::string token = "") {
  return ParseCommandLine(args, std::move(token));
}

std::string UsageAfter(const std::string& message) { return message + "\n" + std::string(UsageText()); }

TEST(CommandLine, DefaultsAndTheTokenFromTheEnvironment) {
  const ParseOutcome none = Parse({}, "env-token");
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->token, "env-token");
  EXPECT_EQ(none.options->port, 3000);
  EXPECT_EQ(none.options->localPort, 443);
  EXPECT_EQ(none.options->scheme, "http");
  EXPECT_EQ(none.options->inspectorPort, 0);
  EXPECT_FALSE(none.options->insecure);
  // An explicit empty -token overrides the environment.
  EXPECT_EQ(Parse({"-token="}, "env-token").options->token, "");
}

TEST(CommandLine, OptionForms) {
  // Numbers may carry a base prefix and a sign: 0x1F90 is 8080, -0b11 is -3 and 0o17 is 15. One
  // dash and two dashes before a name mean the same.
  const ParseOutcome a = Parse({"--server=x", "-token", "-x", "-route", "/:1", "--route", "/a:2", "-port=0x1F90",
                                "-local-port", "-0b11", "-inspector-port", "0o17", "-subdomain", "s", "-insecure"});
  ASSERT_TRUE(a.options) << a.stderrText;
  EXPECT_EQ(a.options->server, "x");
  EXPECT_EQ(a.options->token, "-x");  // the next argument is the value, whatever it looks like
  // Repeated -route values add up, where a repeated -port keeps the last.
  EXPECT_EQ(a.options->routes.values, (std::vector<std::string>{"/:1", "/a:2"}));
  EXPECT_EQ(a.options->routes.String(), "/:1, /a:2");
  EXPECT_EQ(a.options->port, 8080);
  // No port range is checked while parsing, so a negative number gets through.
  EXPECT_EQ(a.options->localPort, -3);
  EXPECT_EQ(a.options->inspectorPort, 15);
  EXPECT_TRUE(a.options->insecure);

  // The last value wins; options end at the first non-option, at "--" and at a lone "-".
  EXPECT_EQ(Parse({"-port", "1", "-port", "2"}).options->port, 2);
  // A boolean takes a value only after "=", so "false" here is the first non-option and -local d
  // stays unread.
  const ParseOutcome ended = Parse({"-insecure", "false", "-local", "d"});
  ASSERT_TRUE(ended.options);
  EXPECT_TRUE(ended.options->insecure);
  EXPECT_EQ(ended.options->local, "");
  EXPECT_EQ(Parse({"--", "-local", "d"}).options->local, "");
  EXPECT_EQ(Parse({"-", "-local", "d"}).options->local, "");
  EXPECT_FALSE(Parse({"-insecure=false"}).options->insecure);
  EXPECT_EQ(Parse({"-port", "010"}).options->port, 8);
  // Its magnitude, 2^63, is one more than the largest positive value, so the sign has to count in
  // the range check.
  EXPECT_EQ(Parse({"-port", "-9223372036854775808"}).options->port, INT64_MIN);
}

TEST(CommandLine, HelpPrintsOnlyTheUsageAndExitsZero) {
  for (const char* arg : {"-h", "-help", "--help", "-help=1", "--h"}) {
    // Parsing stops at the help option: the -x after it is unknown but goes unreported.
    const ParseOutcome help = Parse({"-port", "1", arg, "-x"});
    EXPECT_FALSE(help.options) << arg;
    EXPECT_EQ(help.exitStatus, 0) << arg;
    EXPECT_EQ(help.stderrText, UsageText()) << arg;
  }
}

TEST(CommandLine, ParsingErrorsPrintTheMessageThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Names are case-sensitive, and an undefined option is reported with one dash even when two were
  // given. 9223372036854775808 is 2^63, one past the largest signed 64-bit value, so it is out of
  // range and not a parse error.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-Server", "x"}, "flag provided but not defined: -Server"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=3"}, "bad flag syntax: -=3"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"-port", "08080"}, R"(invalid value "08080" for flag -port: parse error)"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "0x"}, R"(invalid value "0x" for flag -port: parse error)"},
      {{"-local-port", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -local-port: value out of range)"},
      {{"-inspector-port=1e3"}, R"(invalid value "1e3" for flag -inspector-port: parse error)"},
      {{"-insecure=yes"}, R"(invalid boolean value "yes" for -insecure: parse error)"},
      {{"-insecure="}, R"(invalid boolean value "" for -insecure: parse error)"},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = Parse(c.args);
    EXPECT_FALSE(outcome.options) << c.message;
    EXPECT_EQ(outcome.exitStatus, 2) << c.message;
    EXPECT_EQ(outcome.stderrText, UsageAfter(c.message));
  }
}

TEST(CommandLine, UsageTextHasThirtyLinesEndingInAnEmptyOne) {
  const std::string_view usage = UsageText();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 30);
  EXPECT_TRUE(usage.starts_with("Pontivex — expose local ports\n\nTUNNEL MODE (public URL via server):\n"));
  EXPECT_TRUE(usage.ends_with("-local-port 8443 -route /:3000\n\n"));
}

}  // namespace
}  // namespace client
