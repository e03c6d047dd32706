#pragma once
// The values every part of the program passes around: header maps, bodies and points in time.
// Header maps and bodies are shared read-only between the mode, the forwarder and the inspector
// event of one exchange, so they travel as shared pointers to const; a null pointer is "absent",
// which is distinct from empty.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common {

// The values of one header, in order. std::nullopt is an absent list (JSON null), distinct from
// an empty one.
using HeaderValues = std::optional<std::vector<std::string>>;

// Header name, stored unchanged, to its values. std::map orders names by bytes (char_traits
// compares as unsigned char), which is the order the JSON form needs.
using HeaderMap = std::map<std::string, HeaderValues>;

// A shared, immutable header map; null is "no map at all".
using Headers = std::shared_ptr<const HeaderMap>;

// A shared, immutable byte string; null is "no body", distinct from an empty body.
using Body = std::shared_ptr<const std::string>;

inline Headers MakeHeaders(HeaderMap map) { return std::make_shared<const HeaderMap>(std::move(map)); }
inline Body MakeBody(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// A point in time that keeps its zone: the instant (seconds and nanoseconds since the Unix epoch,
// UTC) and the offset of the zone it was written in.
struct Time {
  std::int64_t unixSeconds = 0;
  std::uint32_t nanos = 0;          // 0 to 999999999
  std::int32_t offsetSeconds = 0;   // east of UTC; 0 is written as "Z"

  // The current time in the local time zone.
  static Time NowLocal();

  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace common
