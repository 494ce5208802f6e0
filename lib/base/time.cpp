#include "lib/base/time.h"

#include <ctime>

#include <fmt/core.h>

#include "lib/base/strings.h"

namespace orvik::base {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// The formats below are written digit by digit: every log line, trace and
// audit event formats a time or two, and a general formatter costs ten
// times as much.

// PutDigits writes v (0 <= v < 10^width) as exactly width digits at out.
void PutDigits(char* out, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

void AppendOffset(std::string& out, int offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char buf[6];
  buf[0] = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  PutDigits(buf + 1, offset / 3600 % 100, 2);
  buf[3] = ':';
  PutDigits(buf + 4, (offset / 60) % 60, 2);
  out.append(buf, sizeof buf);
}

// AppendDatePart appends "YYYY-MM-DDTHH:MM:SS".
void AppendDatePart(std::string& out, const Civil& c) {
  if (c.year < 0 || c.year > 9999) {  // outside what Time holds; kept exact all the same
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return;
  }
  char buf[19];
  PutDigits(buf, c.year, 4);
  buf[4] = '-';
  PutDigits(buf + 5, c.month, 2);
  buf[7] = '-';
  PutDigits(buf + 8, c.day, 2);
  buf[10] = 'T';
  PutDigits(buf + 11, c.hour, 2);
  buf[13] = ':';
  PutDigits(buf + 14, c.minute, 2);
  buf[16] = ':';
  PutDigits(buf + 17, c.second, 2);
  out.append(buf, sizeof buf);
}

// AppendFraction appends "." and `digits` digits of the nanoseconds
// (truncated); trim drops trailing zeros, and the dot with them.
void AppendFraction(std::string& out, int64_t nanos, int digits, bool trim) {
  char buf[10];
  buf[0] = '.';
  for (int i = digits; i < 9; ++i) nanos /= 10;
  PutDigits(buf + 1, nanos, digits);
  size_t n = 1 + static_cast<size_t>(digits);
  if (trim) {
    while (n > 1 && buf[n - 1] == '0') --n;
    if (n == 1) return;
  }
  out.append(buf, n);
}

// Formatted writes c as "YYYY-MM-DDTHH:MM:SS", then `digits` digits of
// fraction (none for 0; trailing zeros dropped with trim) and the zone.
std::string Formatted(const Civil& c, int digits, bool trim, int offset) {
  std::string out;
  out.reserve(36);
  AppendDatePart(out, c);
  if (digits > 0) AppendFraction(out, c.nanos, digits, trim);
  AppendOffset(out, offset);
  return out;
}

// Unix seconds of 0001-01-01T00:00:00Z, the instant the zero time is written as.
constexpr int64_t kZeroUnixSeconds = -62135596800;

// SplitUnix splits t into whole Unix seconds (rounded down) and the
// nanoseconds past them; seconds never overflow where nanoseconds could.
void SplitUnix(Time t, int64_t& secs, int64_t& frac) {
  int64_t ns = t.time_since_epoch().count();
  secs = ns / kNanosPerSecond;
  frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
}

Civil CivilFromUnix(int64_t secs, int64_t frac) {
  int64_t day = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    day -= 1;
  }
  Civil c{};
  CivilFromDays(day, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = frac;
  return c;
}

// UnixToTime converts Unix seconds and nanoseconds (0..999999999) into a
// Time without overflowing; false when the instant lies outside what Time
// holds. Time::min() itself is the zero time, so it is outside too.
bool UnixToTime(int64_t secs, int64_t nanos, Time& out) {
  if (secs < 0 && nanos > 0) {
    // (secs+1)*1e9 + (nanos-1e9): the same instant, reachable without
    // passing below the minimum on the way.
    secs += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns) ||
      ns == Time::min().time_since_epoch().count()) {
    return false;
  }
  out = Time(nanoseconds(ns));
  return true;
}

// CivilSeconds is the Unix time in seconds of c's date and clock time; any
// int field values fit, so nothing here overflows.
int64_t CivilSeconds(const Civil& c) {
  int64_t day = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  return day * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + int64_t{c.second};
}

// InstantFromCivil is the instant of c moved back by offset seconds (the
// zone's distance from UTC): the zero time for 0001-01-01T00:00:00Z,
// false when the instant is outside what Time holds.
bool InstantFromCivil(const Civil& c, int offset, Time& out) {
  int64_t secs = CivilSeconds(c) - offset;
  if (secs == kZeroUnixSeconds && c.nanos == 0) {
    out = kZeroTime;
    return true;
  }
  return UnixToTime(secs, c.nanos, out);
}

Civil LocalCivil(Time t, int& offset) {
  offset = UTCOffsetSeconds(t);
  if (IsZero(t)) return Civil{1, 1, 1, 0, 0, 0, 0};  // the offset of the zero time is 0
  // Shifted in seconds, where the ends of the range cannot overflow.
  int64_t secs = 0, frac = 0;
  SplitUnix(t, secs, frac);
  return CivilFromUnix(secs + offset, frac);
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

Time FromUnix(int64_t s, int64_t ns) {
  // Normalise the nanoseconds into 0..999999999 first; a huge count of them
  // only moves the seconds.
  int64_t carry = ns / kNanosPerSecond;
  ns %= kNanosPerSecond;
  if (ns < 0) {
    ns += kNanosPerSecond;
    carry -= 1;
  }
  // Beyond the range: the nearest end that is a real time, never the zero
  // time (a far-past expiry must not read as "unset").
  const Time earliest = Time::min() + nanoseconds(1);
  int64_t total = 0;
  if (__builtin_add_overflow(s, carry, &total)) return s < 0 ? earliest : Time::max();
  Time t;
  if (UnixToTime(total, ns, t)) return t;
  return total < 0 ? earliest : Time::max();
}

int64_t ToUnixNano(Time t) { return t.time_since_epoch().count(); }
int64_t ToUnixMilli(Time t) { return duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

Civil ToCivil(Time t) {
  if (IsZero(t)) return Civil{1, 1, 1, 0, 0, 0, 0};
  int64_t secs = 0, frac = 0;
  SplitUnix(t, secs, frac);
  return CivilFromUnix(secs, frac);
}

Time FromCivil(const Civil& c) {
  Time t;
  if (InstantFromCivil(c, 0, t)) return t;
  return CivilSeconds(c) < 0 ? kZeroTime : Time::max();
}

int UTCOffsetSeconds(Time t) {
  if (IsZero(t)) return 0;
  std::time_t tt = static_cast<std::time_t>(duration_cast<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatFixedNano(Time t) { return Formatted(ToCivil(t), 9, false, 0); }

std::string FormatRFC3339(Time t) { return Formatted(ToCivil(t), 0, false, 0); }

std::string FormatRFC3339Nano(Time t) { return Formatted(ToCivil(t), 9, true, 0); }

std::string FormatRFC3339NanoLocal(Time t) {
  int offset = 0;
  Civil c = LocalCivil(t, offset);
  return Formatted(c, 9, true, offset);
}

std::string FormatRFC3339MilliLocal(Time t) {
  int offset = 0;
  Civil c = LocalCivil(t, offset);
  return Formatted(c, 3, false, offset);
}

std::string FormatCompactUTC(Time t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

constexpr std::string_view kOutOfRange = "year outside the range 1678 to 2262";

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

Result<Time> ParseCompactUTC(std::string_view s) {
  Civil c{};
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z' || !Digits(s, 0, 4, c.year) || !Digits(s, 4, 2, c.month) ||
      !Digits(s, 6, 2, c.day) || !Digits(s, 9, 2, c.hour) || !Digits(s, 11, 2, c.minute) ||
      !Digits(s, 13, 2, c.second) || c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return Errorf("parsing time {}: invalid compact UTC time", Quote(s));
  }
  Time t;
  if (!InstantFromCivil(c, 0, t)) {
    return WithPayload(TimeOutOfRange{.after = CivilSeconds(c) > 0},
                       fmt::format("parsing time {}: {}", Quote(s), kOutOfRange));
  }
  return t;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) -> Error {
    return Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": {}", Quote(s), why);
  };
  Civil c{};
  if (!Digits(s, 0, 4, c.year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, c.minute) || s[16] != ':' || !Digits(s, 17, 2, c.second)) {
    return fail("cannot parse");
  }
  if (c.month < 1 || c.month > 12) return fail("month out of range");
  if (c.day < 1 || c.day > DaysIn(c.year, c.month)) return fail("day out of range");
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return fail("time out of range");
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || n > 9) return fail("cannot parse fraction");
    for (size_t i = n; i < 9; ++i) frac *= 10;
    c.nanos = frac;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int hh = 0, mm = 0;
    if (!Digits(s, pos + 1, 2, hh) || !Digits(s, pos + 4, 2, mm) || hh > 23 || mm > 59) return fail("bad zone offset");
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return fail("cannot parse zone");
  }
  // The offset is applied in whole seconds before the conversion, so no
  // step can overflow; an instant the type cannot hold is an error, never
  // a clamped time (a far-past expiry must not read as far-future).
  Time t;
  if (!InstantFromCivil(c, offset, t)) {
    return WithPayload(TimeOutOfRange{.after = CivilSeconds(c) - offset > 0},
                       fail(kOutOfRange).message());
  }
  return t;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds; overflow past int64 is an error.
  constexpr long double kMaxNanos = 9.223372036854775807e18L;
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    long double whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kMaxNanos) return invalid();  // too large in any unit
      ++i;
      any = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the 19th cannot change a count of nanoseconds, and
        // taking them all would run both terms to infinity.
        if (scale < 1e19L) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {}", Quote(orig));
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    total += (whole + frac / scale) * mult;
    if (total > kMaxNanos) return invalid();
    s.remove_prefix(u);
  }
  // 2^63 itself does not fit; the rounded total must stay below it.
  long double rounded = total + 0.5L;
  if (!(rounded < 0x1p63L)) return invalid();
  auto ns = static_cast<int64_t>(rounded);
  return Duration(neg ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  auto frac_text = [](uint64_t value, uint64_t unit, int digits) {
    std::string s = std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest) {
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL) out = frac_text(u, 1'000ULL, 3) + "\xc2\xb5s";
    else out = frac_text(u, 1'000'000ULL, 6) + "ms";
  } else {
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    out = frac_text(secs_ns, 1'000'000'000ULL, 9) + "s";
    if (hours > 0 || mins > 0) out = std::to_string(mins) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return neg ? "-" + out : out;
}

}  // namespace orvik::base
