/*
 * Reads the system's real-time clock and pairs the UTC instant with the local zone's offset at
 * that instant.
 */
#include "common/value_types.h"

#include <ctime>

namespace common {

Time Time::NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return Time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec),
              static_cast<std::int32_t>(local.tm_gmtoff)};
}

}  // namespace common
