#pragma once
// RFC 3339 times as the program's files and logs use them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cw {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15T04:23:32+01:00" in the local zone ("Z" when the offset is zero).
std::string FormatRFC3339(SysTime t);
// With fractional nanoseconds, trailing zeros dropped (and the dot when all are zero).
std::string FormatRFC3339Nano(SysTime t);
// The same in UTC, or at a given offset in seconds east of UTC.
std::string FormatRFC3339At(SysTime t, int offset_seconds, bool nanos);
// Accepts both forms, "Z" or "±hh:mm", and a lower-case "t"/"z".
Expected<SysTime> ParseRFC3339(std::string_view s);
int64_t UnixMilli(SysTime t);
SysTime FromUnixMilli(int64_t ms);

// Seconds east of UTC of the local zone at t.
int LocalOffsetSeconds(SysTime t);
// Hours:minutes:seconds.milliseconds of the local time of day.
std::string TimeOfDay(SysTime t);

}  // namespace cw
