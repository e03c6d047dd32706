// The program run as a user would: exit statuses and the exact bytes it writes.
#include <signal.h>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

using testing_support::PontivexPath;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::RunOptions;

const std::string kTunnelError =
    "Error: -server and -token required for tunnel mode.\n"
    "       Use -local <domain> for local HTTPS mode.\n"
    "       Run -help for usage.\n";

// Asks the program itself, once, and keeps the answer: the error cases then check that a message
// comes before the usage text, whatever that text says.
std::string Usage() {
  static const std::string kText = RunProgram(PontivexPath(), {"-help"}).err;
  return kText;
}

TEST(Program, HelpPrintsOnlyTheUsageText) {
  const ProgramResult r = RunProgram(PontivexPath(), {"-help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Pontivex — expose local ports\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 30);
}

TEST(Program, StartUpFailuresAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  // 08080 fails because a leading 0 means octal, which has no digit 8. Of the three routes /:1 is
  // good, and only the first bad one is reported. An explicit empty -token wins over TUNNEL_TOKEN.
  // -insecure takes no separate value, so "false" ends the options and -local goes unread.
  const Case cases[] = {
      {{"-x"}, {}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-port"}, {}, 2, "flag needs an argument: -port\n" + Usage()},
      {{"-port", "08080"}, {}, 2, "invalid value \"08080\" for flag -port: parse error\n" + Usage()},
      {{"-route", "api:8000"}, {}, 1, "Error: invalid route \"api:8000\": prefix must start with /\n"},
      {{"-route", "/:1", "-route", "/b:0", "-route", "bad"}, {}, 1,
       "Error: invalid route \"/b:0\": bad port \"0\"\n"},
      {{}, {}, 1, kTunnelError},
      {{"-server", "relay.test:443"}, {}, 1, kTunnelError},
      {{"-server", "relay.test:443", "-token="}, {{"TUNNEL_TOKEN", "abc"}}, 1, kTunnelError},
      {{"-insecure", "false", "-local", "d"}, {}, 1, kTunnelError},
  };
  for (const Case& c : cases) {
    RunOptions options;
    // This is the whole environment the program gets, so a TUNNEL_TOKEN set where the tests run
    // cannot change a result.
    options.env = c.env;
    const ProgramResult r = RunProgram(PontivexPath(), c.args, options);
    EXPECT_EQ(r.exitStatus, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Program, TunnelModeSaysGoodbyeOnInterruptTerminationAndHangUp) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    RunOptions options;
    // Without -token, this variable is what gets the run past the kTunnelError check.
    options.env = {{"TUNNEL_TOKEN", "abc"}};
    options.signalAfterOutput = "[!]";  // the first failed connection attempt
    options.signal = sig;
    // Nothing listens on port 1: the client reports the failure and waits to retry.
    const ProgramResult r = RunProgram(PontivexPath(), {"-server", "127.0.0.1:1"}, options);
    // A process killed by the signal would report -1 here, so 0 shows that the program caught it
    // and left on its own.
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\n\033[36m[*]\033[0m Goodbye.\n")) << r.out;
  }
}

}  // namespace
