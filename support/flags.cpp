/*
 * Walks the arguments from left to right, splitting each flag into a name and a value. The
 * caller's typeOf decides whether a value is required, and apply receives the flag before the next
 * argument is looked at. So flags ahead of a failing one have already been applied, and a repeated
 * flag is applied each time.
 */
#include "support/flags.h"

#include "support/format.h"

namespace support {

namespace {

bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

FlagScan Failed(std::string message) { return FlagScan{FlagScan::Outcome::kError, std::move(message), 0}; }

}  // namespace

FlagScan ScanFlags(std::span<const std::string> args,
                   const std::function<std::optional<FlagType>(std::string_view name)>& typeOf,
                   const std::function<std::string(std::string_view name, std::string value)>& apply) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Failed("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" gives the name "a" and the value "b=c".
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    const std::optional<FlagType> type = typeOf(name);
    if (!type) {
      // Reached only when typeOf does not know the name, so a program that defines "h" or "help"
      // itself gets it as an ordinary flag.
      if (name == "help" || name == "h") return FlagScan{FlagScan::Outcome::kHelp, {}, 0};
      return Failed("flag provided but not defined: -" + std::string(name));
    }
    if (*type == FlagType::kBoolean) {
      bool b = true;
      if (hasValue && !ParseBool(value, b))
        return Failed("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": parse error");
      value = b ? "true" : "false";
    } else if (!hasValue) {
      // i is already past the flag here. The next argument is taken whatever it looks like: "-name
      // -x" gives the value "-x".
      if (i == args.size()) return Failed("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (std::string err = apply(name, std::move(value)); !err.empty()) return Failed(std::move(err));
  }
  return FlagScan{FlagScan::Outcome::kDone, {}, i};
}

}  // namespace support
