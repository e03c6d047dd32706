#pragma once
// Route rules ("/prefix:port[:scheme]") and the route table that picks the upstream of a path.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace routing {

struct Rule {
  std::string prefix;
  std::int64_t port = 0;
  std::string scheme;

  // The upstream base URL "%s://localhost:%d".
  std::string Target() const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Reads one rule from its command-line form. The error messages carry no cause.
support::Result<Rule> ParseFlag(std::string_view value);

// The ordered rules, longest prefix first. Never written after construction, so any number of
// tasks may read it at once without a lock.
class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Rule> rules);

  // The first rule, in table order, whose prefix matches the path; nullptr when none does.
  // Allocates nothing.
  const Rule* Match(std::string_view path) const noexcept;

  std::span<const Rule> Rules() const noexcept { return rules_; }

  // "/api/admin → http://localhost:9000, /api → http://localhost:8000".
  std::string String() const;

 private:
  std::vector<Rule> rules_;
};

// A table holding a copy of the rules, ordered by prefix length (longest first, stable).
Table NewTable(std::vector<Rule> rules);

}  // namespace routing
