/*
 * Turns route flags into rules and finds the rule for a request path. ParseFlag checks one flag
 * and returns a Rule, or an error quoting the whole flag. Table sorts its rules once, at
 * construction, and Match relies on that order: it scans from the front and stops at the first
 * fit, which is therefore the longest.
 */
#include "routing/route.h"

#include <algorithm>
#include <limits>

#include "support/format.h"

namespace routing {

namespace {

// Base-10 integer with an optional sign and any number of leading zeros; nothing else.
bool ParsePort(std::string_view text, std::int64_t& port) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // Once past 100000 the value stops growing, so input of any length cannot overflow it:
    // "99999999999" stays at 999999, which ParseFlag's range check refuses.
    if (value > 100000) continue;  // already out of range; keep validating the digits
    value = value * 10 + (c - '0');
  }
  port = negative ? -value : value;
  return true;
}

}  // namespace

std::string Rule::Target() const { return scheme + "://localhost:" + std::to_string(port); }

support::Result<Rule> ParseFlag(std::string_view value) {
  const std::string quoted = support::Quote(value);
  // The first colon ends the prefix, so a prefix cannot contain one: "/api:8443:https" splits into
  // "/api", "8443" and "https".
  const std::size_t first = value.find(':');
  if (first == std::string_view::npos)
    return support::Error("invalid route " + quoted + ": expected /prefix:port[:scheme]");
  const std::string_view prefix = value.substr(0, first);
  std::string_view rest = value.substr(first + 1);
  std::string_view portText = rest;
  std::string_view scheme = "http";
  const std::size_t second = rest.find(':');
  const bool hasScheme = second != std::string_view::npos;
  if (hasScheme) {
    portText = rest.substr(0, second);
    scheme = rest.substr(second + 1);
  }
  if (prefix.empty() || prefix.front() != '/')
    return support::Error("invalid route " + quoted + ": prefix must start with /");
  std::int64_t port = 0;
  if (!ParsePort(portText, port) || port < 1 || port > 65535)
    return support::Error("invalid route " + quoted + ": bad port " + support::Quote(portText));
  if (hasScheme && scheme != "http" && scheme != "https")
    return support::Error("invalid route " + quoted + ": scheme must be http or https");
  return Rule{std::string(prefix), port, std::string(scheme)};
}

Table::Table(std::vector<Rule> rules) : rules_(std::move(rules)) {
  // Stability matters only for duplicates: different prefixes of equal length cannot both match a
  // path, and of two identical ones the first given wins.
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.prefix.size() > b.prefix.size(); });
}

const Rule* Table::Match(std::string_view path) const noexcept {
  for (const Rule& rule : rules_) {
    const std::string_view prefix = rule.prefix;
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    if (prefix == "/" || path.size() == prefix.size()) return &rule;
    // A prefix must end at a segment boundary: "/api" takes "/api/x" and "/api?q=1", but "/apix"
    // goes on to the shorter prefixes.
    const char next = path[prefix.size()];
    if (next == '/' || next == '?' || next == '#') return &rule;
  }
  return nullptr;
}

std::string Table::String() const {
  std::string out;
  for (const Rule& rule : rules_) {
    if (!out.empty()) out += ", ";
    out += rule.prefix + " → " + rule.Target();
  }
  return out;
}

Table NewTable(std::vector<Rule> rules) { return Table(std::move(rules)); }

}  // namespace routing
