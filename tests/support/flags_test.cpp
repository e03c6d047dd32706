// The shared flag syntax, driven with one value flag ("name") and one boolean flag ("on").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/flags.h"

namespace support {
namespace {

// What one scan leaves behind: its result and the assignments that got through, including those
// made before an error or a request for help.
struct Scanned {
  FlagScan scan;
  std::vector<std::string> applied;  // "name=value" in order
};

// Runs the scanner with two callbacks. The first gives a flag's type, or nullopt for an undefined
// name. The second applies a value and returns an empty string to go on, or a message that ends
// the scan.
Scanned Scan(const std::vector<std::string>& args) {
  Scanned run;
  run.scan = ScanFlags(
      args,
      [](std::string_view name) -> std::optional<FlagType> {
        if (name == "name") return FlagType::kValue;
        if (name == "on") return FlagType::kBoolean;
        return std::nullopt;
      },
      [&run](std::string_view name, std::string value) -> std::string {
        // A refused value is not recorded, and the text returned here becomes the scan's own
        // message.
        if (value == "refuse") return "refused " + value;
        run.applied.push_back(std::string(name) + "=" + value);
        return {};
      });
  return run;
}

TEST(ScanFlags, SyntaxTable) {
  using O = FlagScan::Outcome;
  // The rest field is the index of the first argument left over. A "--" is consumed, so scanning
  // "-name=", "--" gives 2, while a lone "-" is left in place and gives 0. A value flag takes the
  // next argument even if it looks like a flag, so "-name", "-on" assigns "-on".
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string message;
    std::vector<std::string> applied;
    std::size_t rest;
  } cases[] = {
      {{}, O::kDone, "", {}, 0},
      {{"-name", "a", "--name=b", "-on", "--on=false"}, O::kDone, "", {"name=a", "name=b", "on=true", "on=false"}, 5},
      {{"-on", "x", "-name", "c"}, O::kDone, "", {"on=true"}, 1},  // a boolean never takes the next argument
      {{"-name=", "--", "-name", "d"}, O::kDone, "", {"name="}, 2},
      {{"-name", "-on"}, O::kDone, "", {"name=-on"}, 2},
      {{"-", "-name", "e"}, O::kDone, "", {}, 0},
      {{"-name"}, O::kError, "flag needs an argument: -name", {}, 0},
      {{"-on=yes"}, O::kError, "invalid boolean value \"yes\" for -on: parse error", {}, 0},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope", {}, 0},
      {{"---name"}, O::kError, "bad flag syntax: ---name", {}, 0},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", {}, 0},
      {{"-name", "refuse"}, O::kError, "refused refuse", {}, 0},
      {{"-name", "a", "-h", "-nope"}, O::kHelp, "", {"name=a"}, 0},
      {{"--help"}, O::kHelp, "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Scanned run = Scan(c.args);
    EXPECT_EQ(run.scan.outcome, c.outcome);
    EXPECT_EQ(run.scan.message, c.message);
    EXPECT_EQ(run.applied, c.applied);
    // The index is compared only for finished scans; in the other rows its 0 is just filler.
    if (c.outcome == O::kDone) {
      EXPECT_EQ(run.scan.rest, c.rest);
    }
  }
}

}  // namespace
}  // namespace support
