#pragma once
// The flag syntax both programs share: "-name" or "--name", the value either after "=" or as
// the next argument; a boolean flag takes a value only after "=" ("-dev", "-dev=false"); "-h"
// and "-help" ask for the usage text; "--" ends the flags. The first argument that is not a
// flag (a lone "-" included) ends them too.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace support {

enum class FlagType { kValue, kBoolean };

struct FlagScan {
  enum class Outcome { kDone, kHelp, kError };
  Outcome outcome = Outcome::kDone;
  std::string message;   // the error line, without the usage text
  std::size_t rest = 0;  // done: index of the first argument after the flags ("--" skipped)
};

// What parsing a program's command line decided: options to run with, or an exit with its status
// and the exact text for standard error (the usage text after -help, with status 0; an error line
// and the usage text, with status 2).
template <class Options>
struct ParseOutcome {
  std::optional<Options> options;
  int exitStatus = 0;
  std::string stderrText;

  static ParseOutcome Help(std::string_view usage) { return ParseOutcome{std::nullopt, 0, std::string(usage)}; }
  static ParseOutcome Failure(std::string_view usage, std::string message) {
    return ParseOutcome{std::nullopt, 2, std::move(message) + "\n" + std::string(usage)};
  }
};

// Walks the flags in order. `typeOf` tells a known flag's type (nullopt: not defined); `apply`
// receives each flag with its value ("true" or "false" for a boolean) and returns an error line,
// or "" to go on.
FlagScan ScanFlags(std::span<const std::string> args,
                   const std::function<std::optional<FlagType>(std::string_view name)>& typeOf,
                   const std::function<std::string(std::string_view name, std::string value)>& apply);

// One row of a program's flag table: the flag's name and its kind in that program's own terms.
template <class Kind>
struct FlagRow {
  std::string_view name;
  Kind kind;
};

// ScanFlags over such a table: a flag is defined when the table names it, and boolean when its
// kind is `booleanKind`; `apply(kind, name, value)` returns an error line or "".
template <class Kind, class Apply>
FlagScan ScanFlagTable(std::span<const std::string> args,
                       std::type_identity_t<std::span<const FlagRow<Kind>>> table, Kind booleanKind,
                       Apply apply) {
  const auto find = [table](std::string_view name) -> const FlagRow<Kind>* {
    for (const FlagRow<Kind>& row : table)
      if (row.name == name) return &row;
    return nullptr;
  };
  return ScanFlags(
      args,
      [&](std::string_view name) -> std::optional<FlagType> {
        const FlagRow<Kind>* known = find(name);
        if (!known) return std::nullopt;
        return known->kind == booleanKind ? FlagType::kBoolean : FlagType::kValue;
      },
      [&](std::string_view name, std::string value) -> std::string {
        return apply(find(name)->kind, name, std::move(value));
      });
}

}  // namespace support
