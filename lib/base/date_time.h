// DateTime: a point in time as signed 64-bit 100-nanosecond ticks since
// 0001-01-01 00:00:00 (proleptic Gregorian, no time zone). The smallest
// 64-bit value means unset.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace nimbrel::base {

class DateTime {
 public:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kTicksPerDay = 864000000000;
  static constexpr int64_t kTicksPerSecond = 10000000;
  static constexpr int64_t kTicksPerMillisecond = 10000;

  DateTime() = default;
  explicit DateTime(int64_t tick_count) : ticks(tick_count) {}

  bool is_set() const { return ticks != kUnset; }

  // "YYY-MM-DD hh:mm:ss.mmm", the year zero-padded to at least three digits.
  std::string ToString() const;

  // Local calendar time of a POSIX time; unset when outside the years 1 to 9999.
  static DateTime FromCTime(time_t seconds);

  int64_t ticks = kUnset;
};

}  // namespace nimbrel::base
