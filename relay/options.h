#pragma once
// The relay's command line, in the client's flag syntax: one or two dashes, the value after "="
// or as the next argument.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/flags.h"

namespace relay {

struct RelayOptions {
  std::string listen = "127.0.0.1:8080";
  std::string domain = "localhost";
  std::string tlsCert;
  std::string tlsKey;
  std::string tokensFile;
  bool dev = false;
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds webSocketIdleTimeout{std::chrono::hours(1)};
  std::uint64_t maxBody = 50ull << 20;
  std::uint64_t maxQueue = 32ull << 20;
  std::uint64_t maxMemory = 32ull << 20;
  std::uint64_t maxConnections = 16384;
  std::uint64_t maxConnectionsPerAddress = 1024;
  std::uint64_t maxTunnelsPerToken = 10;
  // Cluster mode; all empty when the relay works alone.
  std::string redisUrl;
  std::string nodeAddress;
  std::string clusterSecretFile;
  // Event loops; 0: one per CPU core.
  std::uint64_t threads = 0;
};

inline constexpr std::uint64_t kMaxThreads = 256;

using RelayParseOutcome = support::ParseOutcome<RelayOptions>;

RelayParseOutcome ParseRelayCommandLine(std::span<const std::string> args);

std::string_view RelayUsageText();

// "1m30s", "500ms", "60s"; a bare number counts as seconds. Zero and negative are refused.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);
// Bytes, optionally with a KiB, MiB or GiB suffix. Zero is refused.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace relay
