/*
 * Turns the command-line arguments into an Options value, or into an outcome that carries the
 * usage text for help or a bad flag. The scan matches arguments against the option table and hands
 * each value to a callback, which converts it according to its Kind; Assign then picks the field
 * by name. Routes accumulate, while any other option given again overwrites its earlier value. A
 * new text or integer option needs both a table row and a branch in the matching Assign overload.
 */
#include "client/options.h"

#include <limits>

#include "support/flags.h"
#include "support/format.h"

namespace client {

namespace {

constexpr std::string_view kUsage =
    "Pontivex — expose local ports\n"
    "\n"
    "TUNNEL MODE (public URL via server):\n"
    "  pontivex -server relay.example.com:443 -token TOKEN [options]\n"
    "\n"
    "LOCAL MODE (HTTPS on a .local / custom domain, no server needed):\n"
    "  sudo pontivex -local myapp.test [options]\n"
    "  pontivex -local myapp.test -local-port 8443 [options]   # no sudo\n"
    "\n"
    "ROUTING (both modes — longest prefix wins):\n"
    "  -route /prefix:port[:scheme]   repeatable\n"
    "\n"
    "EXAMPLES\n"
    "  # Simple tunnel\n"
    "  pontivex -server tunnel.example.com:443 -token abc -port 3000\n"
    "\n"
    "  # Tunnel with routing\n"
    "  pontivex -server tunnel.example.com:443 -token abc \\\n"
    "    -route /:3000 -route /api:8000 -route /ws:4000\n"
    "\n"
    "  # Local HTTPS — single port\n"
    "  sudo pontivex -local myapp.test -port 3000\n"
    "\n"
    "  # Local HTTPS — path routing\n"
    "  sudo pontivex -local myapp.test \\\n"
    "    -route /:3000 -route /api:8000 -route /static:9000\n"
    "\n"
    "  # Local HTTPS — non-root port\n"
    "  pontivex -local myapp.test -local-port 8443 -route /:3000\n"
    "\n";

// Selects the conversion in the parse callback. kRoutes takes the same path as kText there; only
// the name "route" makes Assign append.
enum class Kind { kText, kInteger, kBoolean, kRoutes };

// In the order the options are registered.
constexpr support::FlagRow<Kind> kOptions[] = {
    {"route", Kind::kRoutes},      {"server", Kind::kText},     {"token", Kind::kText},
    {"port", Kind::kInteger},      {"subdomain", Kind::kText},  {"insecure", Kind::kBoolean},
    {"local", Kind::kText},        {"local-port", Kind::kInteger}, {"scheme", Kind::kText},
    {"inspector-port", Kind::kInteger},
};

enum class IntError { kNone, kParse, kRange };

// Signed 64-bit with an optional sign and the 0x, 0b, 0o and leading-0 base prefixes.
IntError ParseInteger(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::kParse;
  unsigned base = 10;
  // A lone 0 stays decimal. 010 gives 8 and 0x1F gives 31, while 08 fails because 8 is no octal
  // digit, and a bare 0x fails because nothing follows the prefix.
  if (s[0] == '0' && s.size() > 1) {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
    if (s.empty()) return IntError::kParse;
  }
  std::uint64_t value = 0;
  // The magnitude is collected unsigned, so the negative side can reach 2^63, one more than the
  // positive side.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  for (const char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'z') digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') digit = unsigned(c - 'A' + 10);
    else return IntError::kParse;
    if (digit >= base) return IntError::kParse;
    // Tested before multiplying, so value never wraps. For 9223372036854775808 without a sign, the
    // last digit 8 meets 922337203685477580 > 922337203685477579 and is refused; a last digit 7
    // passes.
    if (value > (limit - digit) / base) return IntError::kRange;
    value = value * base + digit;
  }
  // Negating in unsigned arithmetic also works for 2^63, which has no positive signed counterpart.
  // On errors out is left untouched.
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return IntError::kNone;
}

// The value's type chooses between the two overloads. A name without a branch is dropped silently.
void Assign(Options& o, std::string_view name, std::string value) {
  if (name == "route") o.routes.Set(std::move(value));
  else if (name == "server") o.server = std::move(value);
  else if (name == "token") o.token = std::move(value);
  else if (name == "subdomain") o.subdomain = std::move(value);
  else if (name == "local") o.local = std::move(value);
  else if (name == "scheme") o.scheme = std::move(value);
}

void Assign(Options& o, std::string_view name, std::int64_t value) {
  if (name == "port") o.port = value;
  else if (name == "local-port") o.localPort = value;
  else if (name == "inspector-port") o.inspectorPort = value;
}

}  // namespace

std::string RouteFlags::String() const {
  std::string out;
  for (const std::string& v : values) {
    // The separator depends on the text so far, so leading empty values add none: "", "/:3000",
    // "/api:8000" gives "/:3000, /api:8000".
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::string_view UsageText() { return kUsage; }

ParseOutcome ParseCommandLine(std::span<const std::string> args, std::string tokenDefault) {
  Options options;
  // Set before the scan so that a -token argument replaces the default.
  options.token = std::move(tokenDefault);
  // Arguments after the flags are ignored.
  const support::FlagScan scan = support::ScanFlagTable<Kind>(
      args, kOptions, Kind::kBoolean,
      [&options](Kind kind, std::string_view name, std::string value) -> std::string {
        if (kind == Kind::kBoolean) {
          // The name is not consulted here: every kBoolean row would write to insecure, so a
          // second boolean option needs its own dispatch.
          options.insecure = value == "true";
        } else if (kind == Kind::kInteger) {
          std::int64_t n = 0;
          const IntError err = ParseInteger(value, n);
          if (err != IntError::kNone)
            return "invalid value " + support::Quote(value) + " for flag -" + std::string(name) + ": " +
                   (err == IntError::kParse ? "parse error" : "value out of range");
          Assign(options, name, n);
        } else {
          Assign(options, name, std::move(value));
        }
        return {};
      });
  if (scan.outcome == support::FlagScan::Outcome::kHelp) return ParseOutcome::Help(kUsage);
  if (scan.outcome == support::FlagScan::Outcome::kError) return ParseOutcome::Failure(kUsage, scan.message);
  return ParseOutcome{std::move(options), 0, {}};
}

}  // namespace client
