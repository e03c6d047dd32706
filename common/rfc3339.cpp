/*
 * Converts between a Time and its RFC 3339 text, in both directions. A Time keeps the UTC seconds,
 * the nanoseconds and the offset apart, so formatting adds the offset before it splits local time
 * into date and clock, and parsing subtracts it again. DaysFromCivil and CivilFromDays are the
 * inverse calendar steps behind the two. The year range 0000 to 9999 applies to local time, not to
 * the UTC instant.
 */
#include "common/rfc3339.h"

#include <cstdint>

namespace common::detail {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range a four-digit year can express.
constexpr std::int64_t kMinLocal = -62167219200;
constexpr std::int64_t kMaxLocal = 253402300799;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the end of the counted year. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365, or 399; uncorrected it would give 400, outside the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool IsLeap(unsigned y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned DaysIn(unsigned month, unsigned year) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

inline char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Reads exactly `width` digits at text[pos] as a number within [lo, hi].
bool Digits(std::string_view text, std::size_t pos, std::size_t width, unsigned lo, unsigned hi,
            unsigned& out) {
  unsigned v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return v >= lo && v <= hi;
}

}  // namespace

// The buffer needs room for 35 characters: 19 for date and time, 10 for the fraction, 6 for the
// offset. No terminator is written, and a result of 0 means the time cannot be expressed.
std::size_t FormatRfc3339(const Time& time, char* out) noexcept {
  if (time.offsetSeconds <= -kSecondsPerDay || time.offsetSeconds >= kSecondsPerDay) return 0;
  std::int64_t seconds = time.unixSeconds;
  std::uint32_t nanos = time.nanos;
  if (nanos >= 1000000000u) {  // keep the invariant even for a hand-built value
    if (seconds > kMaxLocal + kSecondsPerDay) return 0;
    seconds += nanos / 1000000000u;
    nanos %= 1000000000u;
  }
  // Range-check before adding the offset so extreme values cannot overflow.
  if (seconds < kMinLocal - kSecondsPerDay || seconds > kMaxLocal + kSecondsPerDay) return 0;
  const std::int64_t local = seconds + time.offsetSeconds;
  if (local < kMinLocal || local > kMaxLocal) return 0;

  std::int64_t days = local / kSecondsPerDay;
  std::int64_t secOfDay = local % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 need a floor: a local time of -1 becomes
  // day -1, second 86399, which is 1969-12-31T23:59:59.
  if (secOfDay < 0) {
    secOfDay += kSecondsPerDay;
    --days;
  }
  const Civil date = CivilFromDays(days);
  char* p = out;
  const auto year = static_cast<unsigned>(date.year);
  p = Put2(p, year / 100);
  p = Put2(p, year % 100);
  *p++ = '-';
  p = Put2(p, date.month);
  *p++ = '-';
  p = Put2(p, date.day);
  *p++ = 'T';
  p = Put2(p, static_cast<unsigned>(secOfDay / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secOfDay / 60 % 60));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secOfDay % 60));
  if (nanos != 0) {
    char digits[9];
    std::uint32_t v = nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Trailing zeros are dropped: 120000000 is written as .12. The loop below ends because nanos
    // is not zero here.
    int last = 8;
    while (digits[last] == '0') --last;
    *p++ = '.';
    for (int i = 0; i <= last; ++i) *p++ = digits[i];
  }
  if (time.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    const std::int32_t abs = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
    *p++ = time.offsetSeconds < 0 ? '-' : '+';
    p = Put2(p, static_cast<unsigned>(abs / 3600));
    *p++ = ':';
    p = Put2(p, static_cast<unsigned>(abs / 60 % 60));
  }
  return static_cast<std::size_t>(p - out);
}

bool ParseRfc3339(std::string_view s, Time& out) noexcept {
  constexpr std::size_t kBase = 19;  // "YYYY-MM-DDThh:mm:ss"
  if (s.size() < kBase) return false;
  unsigned year, month, day, hour, minute, second;
  // The order matters: DaysIn indexes a table by month, so the month must have passed its range
  // check first, and the year decides about 29 February. A second of 60 is refused.
  if (!Digits(s, 0, 4, 0, 9999, year) || s[4] != '-' || !Digits(s, 5, 2, 1, 12, month) ||
      s[7] != '-' || !Digits(s, 8, 2, 1, DaysIn(month, year), day) || s[10] != 'T' ||
      !Digits(s, 11, 2, 0, 23, hour) || s[13] != ':' || !Digits(s, 14, 2, 0, 59, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, 0, 59, second)) {
    return false;
  }
  std::size_t pos = kBase;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but cut off, not rounded, which also keeps nanos within 32
      // bits. Shorter fractions are scaled up below: .5 becomes 500000000.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (pos == start) return false;
    for (std::size_t digits = pos - start; digits < 9; ++digits) nanos *= 10;
  }
  std::int32_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    unsigned oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, 0, 23, oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, 0, 59, om)) {
      return false;
    }
    offset = static_cast<std::int32_t>((oh * 60 + om) * 60);
    if (zone[0] == '-') offset = -offset;
  }
  const std::int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                             minute * 60 + second;
  // The text gives local time, so the offset is subtracted: 1970-01-01T01:00:00+01:00 is second 0.
  // The result is written only here, so a failed parse leaves out as it was.
  out = Time{local - offset, nanos, offset};
  return true;
}

}  // namespace common::detail
