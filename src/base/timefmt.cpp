/*
 * Converts between SysTime and RFC 3339 text, and adds helpers for Unix milliseconds and the local
 * time of day. Formatting splits the nanosecond count into whole seconds and a fraction using
 * floor division, then adds the offset. It then maps days since the epoch to a calendar date with
 * CivilFromDays. Parsing checks fields at fixed positions, reads an optional fraction and a
 * required zone, and maps back with DaysFromCivil. The local forms take their offset from
 * LocalOffsetSeconds.
 */
#include "base/timefmt.h"

#include <cstdio>

#include "base/gofmt.h"

namespace cw {
namespace {

// Days since 1970-01-01 to civil date (proleptic Gregorian), and back.
void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Floor-divides so that days before the shifted epoch still fall into the right 400-year block.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years are counted from March, so mp 0 is March and mp 10 and 11 are January and February.
  // Those two months belong to the next calendar year, which is why y gains one when m is at most
  // 2.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // The inverse: January and February count as the last months of the previous year. Tracing
  // (1970, 1, 1): y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Rounds toward negative infinity. FloorDiv(-1, 1000000000) is -1, not 0, so a time one nanosecond
// before the epoch gets the previous second with frac 999999999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatRFC3339At(SysTime t, int offset_seconds, bool nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1000000000);
  // frac always lies in [0, 1e9) because secs was floored.
  int64_t frac = ns - secs * 1000000000;
  // The offset is added after the split, so the fraction is unaffected.
  secs += offset_seconds;
  int64_t days = FloorDiv(secs, 86400);
  // sod is in [0, 86400) because days was floored.
  int64_t sod = secs - days * 86400;
  int y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, mo, d, static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  // For example, frac 500000000 prints ".500000000" and trims to ".5". A zero fraction adds
  // nothing, not even the dot.
  if (nanos && frac) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    // The sign is printed separately from the magnitude: -19800 gives "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::string FormatRFC3339(SysTime t) { return FormatRFC3339At(t, LocalOffsetSeconds(t), false); }
std::string FormatRFC3339Nano(SysTime t) { return FormatRFC3339At(t, LocalOffsetSeconds(t), true); }

// The text must have at least 20 characters, with fixed fields at fixed positions, then an
// optional fraction, then "Z" or "±hh:mm", and nothing after.
Expected<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time %q as RFC 3339: invalid format", std::string(s))); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
      !num(17, 2, &se))
    return bad();
  // A seconds value of 60 is accepted for a leap second; the sum below carries it into the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond the ninth are consumed but ignored, which truncates the value to
      // nanoseconds.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".5" gives digits 1 and frac 500000000.
    for (int k = digits; k < 9; ++k) frac *= 10;
  }
  // A zone designator is required; a time without one is rejected.
  if (i >= s.size()) return bad();
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset converts local time to UTC: "2000-01-01T00:00:00+01:00" becomes 23:00
  // UTC on the previous day.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

int64_t UnixMilli(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime FromUnixMilli(int64_t ms) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::milliseconds(ms)));
}

std::string TimeOfDay(SysTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch() - secs).count();
  if (ms < 0) ms += 1000;
  int64_t local = secs.count() + LocalOffsetSeconds(t);
  // The double modulo keeps sod in [0, 86400) even when local is negative.
  int64_t sod = ((local % 86400) + 86400) % 86400;
  return Sprintf("%02d:%02d:%02d.%03d", sod / 3600, sod / 60 % 60, sod % 60, ms);
}

}  // namespace cw
