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

namespace support {

enum class FlagType { value, boolean };

struct FlagScan {
  enum class Outcome { done, help, error };
  Outcome outcome = Outcome::done;
  std::string message;   // the error line, without the usage text
  std::size_t rest = 0;  // done: index of the first argument after the flags ("--" skipped)
};

// Walks the flags in order. `typeOf` tells a known flag's type (nullopt: not defined); `apply`
// receives each flag with its value ("true" or "false" for a boolean) and returns an error line,
// or "" to go on.
FlagScan ScanFlags(std::span<const std::string> args,
                   const std::function<std::optional<FlagType>(std::string_view name)>& typeOf,
                   const std::function<std::string(std::string_view name, std::string value)>& apply);

}  // namespace support
