#pragma once
// Points in time in RFC 3339 form, as the protocol writes and reads them.

#include <string_view>

#include "common/value_types.h"

namespace common::detail {

// Writes "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)" to `out` (room for 35 bytes) and returns its
// length: the fraction has up to nine digits with trailing zeros dropped, and none at all when
// zero. The offset is written to the minute. Returns 0 when the local year is outside 0..9999 or
// the offset is 24 hours or more.
std::size_t FormatRfc3339(const Time& time, char* out) noexcept;
inline constexpr std::size_t kMaxRfc3339Length = 35;

// Parses the strict form: four-digit year, two-digit month, day, hour, minute and second in
// range, upper-case "T", an optional "." with one or more digits (nanoseconds; further digits are
// dropped), then "Z" or "+hh:mm" / "-hh:mm" with hh below 24 and mm below 60.
bool ParseRfc3339(std::string_view text, Time& out) noexcept;

}  // namespace common::detail
