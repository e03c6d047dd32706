/*
 * Turns the relay's argument list into a RelayOptions, or into help or a failure that carries the
 * usage text. ParseRelayCommandLine hands kOptions to the shared flag scanner together with a
 * callback that receives a flag's kind, name and value: the kind picks the parser, the name picks
 * the field. Fields no flag touches keep the defaults set in RelayOptions. Rules that join two
 * flags are checked after the scan, when both values are known whatever their order. Paths and
 * addresses are stored as text; nothing is opened here.
 */
#include "relay/options.h"

#include <charconv>
#include <limits>

#include "support/flags.h"
#include "support/format.h"

namespace relay {

namespace {

// The defaults quoted here are plain text that repeats the initialisers in RelayOptions, so a
// change to one needs the same change to the other.
constexpr std::string_view kUsage =
    "pontivex-relay — the relay server for pontivex tunnel mode\n"
    "\n"
    "  pontivex-relay [options]\n"
    "\n"
    "OPTIONS\n"
    "  -listen ADDR            public address (default 127.0.0.1:8080)\n"
    "  -domain NAME            base domain of public URLs (default localhost)\n"
    "  -tls-cert FILE          PEM certificate; with -tls-key the port speaks HTTPS and wss\n"
    "  -tls-key FILE           PEM private key\n"
    "  -tokens FILE            accepted tokens, one a line (default: $RELAY_TOKENS, comma-separated)\n"
    "  -dev                    accept any token (local experiments only)\n"
    "  -request-timeout DUR    time a tunnel has to answer a request (default 60s)\n"
    "  -websocket-idle-timeout DUR  a WebSocket through a tunnel that carries no byte either way\n"
    "                          for this long is closed (default 1h)\n"
    "  -max-body SIZE          largest public request body, bytes or KiB/MiB/GiB (default 50MiB)\n"
    "  -max-memory SIZE        most bytes the relay holds for visitors and tunnels at once (queues,\n"
    "                          bodies, answers, heads); beyond, 503 or a reset (default 32MiB;\n"
    "                          -max-buffered is an older name for it)\n"
    "  -max-queue SIZE         most of it waiting to be sent to one tunnel; beyond, 503 (default 32MiB)\n"
    "  -max-conns N            open connections in total (default 16384, fewer if the descriptor\n"
    "                          limit is lower)\n"
    "  -max-conns-per-ip N     open connections from one remote address (default 1024)\n"
    "  -max-tunnels-per-token N  live tunnels registered with one token (default 10)\n"
    "  -threads N              event loops, one thread each (default: one per CPU core)\n"
    "  -redis URL              cluster mode: keep the names in this Redis, shared with other relays\n"
    "                          (redis://[:password@]host:port[/db])\n"
    "  -node-address HOST:PORT where the other relays reach this one; it listens there for them\n"
    "  -cluster-secret FILE    the secret every relay of the cluster shares (default:\n"
    "                          $RELAY_CLUSTER_SECRET)\n"
    "\n"
    "EXAMPLES\n"
    "  pontivex-relay -dev\n"
    "  RELAY_TOKENS=abc,def pontivex-relay -listen 0.0.0.0:443 -domain tunnel.example.com \\\n"
    "    -tls-cert cert.pem -tls-key key.pem\n"
    "\n";

enum class Kind { kText, kBoolean, kDuration, kSize, kCount };

// A new row also needs a branch where its kind is handled: AssignText silently drops a name it
// does not know, while durations, sizes and counts fall into the last else and would overwrite the
// field assigned there.
constexpr support::FlagRow<Kind> kOptions[] = {
    {"listen", Kind::kText},   {"domain", Kind::kText},          {"tls-cert", Kind::kText},
    {"tls-key", Kind::kText},  {"tokens", Kind::kText},          {"dev", Kind::kBoolean},
    {"request-timeout", Kind::kDuration}, {"websocket-idle-timeout", Kind::kDuration},
    {"max-body", Kind::kSize}, {"max-queue", Kind::kSize}, {"max-memory", Kind::kSize}, {"max-buffered", Kind::kSize},
    {"max-conns", Kind::kCount}, {"max-conns-per-ip", Kind::kCount}, {"max-tunnels-per-token", Kind::kCount},
    {"threads", Kind::kCount},
    {"redis", Kind::kText}, {"node-address", Kind::kText}, {"cluster-secret", Kind::kText},
};

void AssignText(RelayOptions& o, std::string_view name, std::string value) {
  if (name == "listen") o.listen = std::move(value);
  else if (name == "domain") o.domain = std::move(value);
  else if (name == "tls-cert") o.tlsCert = std::move(value);
  else if (name == "tls-key") o.tlsKey = std::move(value);
  else if (name == "tokens") o.tokensFile = std::move(value);
  else if (name == "redis") o.redisUrl = std::move(value);
  else if (name == "node-address") o.nodeAddress = std::move(value);
  else if (name == "cluster-secret") o.clusterSecretFile = std::move(value);
}

// A whole unsigned decimal number with no sign; false on overflow or stray characters.
bool ParseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses a number followed by anything else. For "1m30s" from_chars stops after
  // the 1 without an error, and ParseDuration relies on the false result to go on to its unit
  // loop.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string_view RelayUsageText() { return kUsage; }

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  std::uint64_t whole = 0;
  if (ParseUnsigned(text, whole)) {
    // The bound comes before the multiplication: 2^40 seconds times 1000 is about 1.1e15, well
    // inside 64 bits. A bare 90 gives 90000 ms.
    if (whole == 0 || whole > std::uint64_t(1) << 40) return std::nullopt;
    return std::chrono::milliseconds(whole * 1000);
  }
  // Sequences of <integer><unit>, units h, m, s, ms, as in "1m30s".
  std::uint64_t totalMs = 0;
  std::string_view rest = text;
  if (rest.empty()) return std::nullopt;
  // Each pass takes one number and its unit off the front, so "1m30s" gives 60000 + 30000 = 90000
  // ms. Units may come in any order and may repeat.
  while (!rest.empty()) {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::uint64_t n = 0;
    // A sign or a leading unit leaves no digits and is refused. Capping n at 2^40 keeps n *
    // 3600000 under 2^62, so neither the product nor the sum below can wrap before the total is
    // checked.
    if (digits == 0 || !ParseUnsigned(rest.substr(0, digits), n) || n > std::uint64_t(1) << 40)
      return std::nullopt;
    rest.remove_prefix(digits);
    std::uint64_t unitMs = 0;
    // "ms" must be tried before "m": otherwise "500ms" would be taken as 500 minutes, and the "s"
    // left over would have no digits and fail the whole text.
    if (rest.starts_with("ms")) unitMs = 1, rest.remove_prefix(2);
    else if (rest.starts_with("h")) unitMs = 3600000, rest.remove_prefix(1);
    else if (rest.starts_with("m")) unitMs = 60000, rest.remove_prefix(1);
    else if (rest.starts_with("s")) unitMs = 1000, rest.remove_prefix(1);
    else return std::nullopt;
    totalMs += n * unitMs;
    if (totalMs > std::uint64_t(1) << 50) return std::nullopt;
  }
  // A zero part is accepted beside others, as in "0h5s"; only a zero total is refused.
  if (totalMs == 0) return std::nullopt;
  return std::chrono::milliseconds(totalMs);
}

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::uint64_t unit = 1;
  for (const auto& [suffix, factor] : {std::pair<std::string_view, std::uint64_t>{"KiB", 1ull << 10},
                                       {"MiB", 1ull << 20},
                                       {"GiB", 1ull << 30}}) {
    if (text.ends_with(suffix)) {
      unit = factor;
      text.remove_suffix(suffix.size());
      // At most one suffix is removed, so "1MiBKiB" leaves "1MiB", which ParseUnsigned refuses.
      break;
    }
  }
  std::uint64_t n = 0;
  if (!ParseUnsigned(text, n) || n == 0) return std::nullopt;
  // Dividing the maximum tests for overflow without causing it: with GiB the largest n accepted is
  // 2^34 - 1. "50MiB" gives 50 * 1048576 = 52428800.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

RelayParseOutcome ParseRelayCommandLine(std::span<const std::string> args) {
  RelayOptions options;
  const support::FlagScan scan = support::ScanFlagTable<Kind>(
      args, kOptions, Kind::kBoolean,
      [&options](Kind kind, std::string_view name, std::string value) -> std::string {
        switch (kind) {
          case Kind::kBoolean:
            // The name is not looked at, because dev is the one boolean row in kOptions.
            options.dev = value == "true";
            break;
          case Kind::kDuration: {
            const auto d = ParseDuration(value);
            if (!d) return "invalid value " + support::Quote(value) + " for flag -" + std::string(name) +
                           ": want a positive duration such as 60s or 1m30s";
            if (name == "websocket-idle-timeout") options.webSocketIdleTimeout = *d;
            else options.requestTimeout = *d;
            break;
          }
          case Kind::kSize: {
            const auto n = ParseByteSize(value);
            if (!n) return "invalid value " + support::Quote(value) + " for flag -" + std::string(name) +
                           ": want a positive size such as 52428800 or 50MiB";
            if (name == "max-queue") options.maxQueue = *n;
            else if (name == "max-memory" || name == "max-buffered") options.maxMemory = *n;
            else options.maxBody = *n;
            break;
          }
          case Kind::kCount: {
            std::uint64_t n = 0;
            // Zero is refused for every count, so "-threads 0" cannot ask for one loop per core;
            // leaving the flag out does that.
            if (!ParseUnsigned(value, n) || n == 0 || n > (std::uint64_t(1) << 32))
              return "invalid value " + support::Quote(value) + " for flag -" + std::string(name) +
                     ": want a positive whole number";
            if (name == "threads" && n > kMaxThreads)
              return "invalid value " + support::Quote(value) + " for flag -threads: at most " +
                     std::to_string(kMaxThreads);
            if (name == "threads") options.threads = n;
            else if (name == "max-conns") options.maxConnections = n;
            else if (name == "max-conns-per-ip") options.maxConnectionsPerAddress = n;
            else options.maxTunnelsPerToken = n;
            break;
          }
          case Kind::kText:
            AssignText(options, name, std::move(value));
            break;
        }
        // The callback answers with an empty string when the value was taken and with the error
        // text otherwise.
        return {};
      });
  if (scan.outcome == support::FlagScan::Outcome::kHelp) return RelayParseOutcome::Help(kUsage);
  if (scan.outcome == support::FlagScan::Outcome::kError) return RelayParseOutcome::Failure(kUsage, scan.message);
  // The relay takes no arguments besides its flags.
  if (scan.rest < args.size()) return RelayParseOutcome::Failure(kUsage, "unexpected argument: " + args[scan.rest]);
  // Unequal emptiness means exactly one of the two was given; an empty value counts as absent.
  if (options.tlsCert.empty() != options.tlsKey.empty())
    return RelayParseOutcome::Failure(kUsage, "-tls-cert and -tls-key go together");
  if (options.redisUrl.empty() != options.nodeAddress.empty())
    return RelayParseOutcome::Failure(kUsage, "-redis and -node-address go together");
  // Only this direction is checked: -redis without -cluster-secret passes here, since the usage
  // text names an environment variable as the other source.
  if (!options.clusterSecretFile.empty() && options.redisUrl.empty())
    return RelayParseOutcome::Failure(kUsage, "-cluster-secret needs -redis");
  return RelayParseOutcome{std::move(options), 0, {}};
}

}  // namespace relay
