#pragma once
// The command line: ten options, read once at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/flags.h"

namespace client {

// The value type of -route: every occurrence appends, in command-line order.
struct RouteFlags {
  std::vector<std::string> values;
  void Set(std::string value) { values.push_back(std::move(value)); }
  std::string String() const;
};

struct Options {
  RouteFlags routes;
  std::string server;
  std::string token;
  std::int64_t port = 3000;
  std::string subdomain;
  bool insecure = false;
  std::string local;
  std::int64_t localPort = 443;
  std::string scheme = "http";
  std::int64_t inspectorPort = 0;
};

using ParseOutcome = support::ParseOutcome<Options>;

// Parses the arguments after the program name. `tokenDefault` is the value of TUNNEL_TOKEN
// (empty when unset).
ParseOutcome ParseCommandLine(std::span<const std::string> args, std::string tokenDefault);

// The 30-line usage text.
std::string_view UsageText();

}  // namespace client
