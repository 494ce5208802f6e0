// walk, print, time, crypto, net, uuid, and the built-ins a sandbox removes.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/civil_time.h"
#include "lib/rego/internal/number.h"
#include "lib/rego/internal/timezone.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

// ---- walk ----

bool WalkNode(const Value& v, std::vector<Value>& path, const std::function<bool(const Value&)>& yield) {
  // Pre-order: each node is yielded as [path, value] before its children, the root first with an
  // empty path. A false from yield stops the whole walk and is passed up through every level.
  if (!yield(Value::Array({Value::Array(path), v}))) return false;
  switch (v.type()) {
    case Value::Type::kArray: {
      auto items = v.items();
      for (size_t i = 0; i < items.size(); ++i) {
        // Array children are keyed by index; the key is pushed for the recursive call and popped
        // afterwards, so path always matches the current depth.
        path.push_back(Value::Int(static_cast<int64_t>(i)));
        bool go = WalkNode(items[i], path, yield);
        path.pop_back();
        if (!go) return false;
      }
      return true;
    }
    case Value::Type::kSet:
      for (const Value& m : v.items()) {
        // A set member is its own key, so walking {"a"} also yields [["a"], "a"].
        path.push_back(m);
        bool go = WalkNode(m, path, yield);
        path.pop_back();
        if (!go) return false;
      }
      return true;
    case Value::Type::kObject:
      for (const auto& [k, e] : v.members()) {
        // Object children are keyed by their member key, which may be any value, not only a
        // string.
        path.push_back(k);
        bool go = WalkNode(e, path, yield);
        path.pop_back();
        if (!go) return false;
      }
      return true;
    // Scalars have no children, so the walk continues with the next sibling.
    default: return true;
  }
}

// walk is registered as a relation, so each [path, value] pair becomes a separate result; one path
// vector is reused across the whole recursion.
bool Walk(BuiltinContext&, Args a, const std::function<bool(const Value&)>& yield) {
  std::vector<Value> path;
  return WalkNode(a[0], path, yield);
}

// Arguments are joined with single spaces; strings appear raw without quotes and every other value
// goes through ToString.
std::optional<Value> Print(BuiltinContext& ctx, Args a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out.push_back(' ');
    // Undefined arguments reach here only because print tolerates them; they are recognised by
    // identity with the marker object, so a real null argument is printed through ToString
    // instead.
    if (a[i].is_null() && &a[i] == &UndefinedMarker()) {
      out += "<undefined>";
    } else {
      out += a[i].is_string() ? a[i].as_string() : a[i].ToString();
    }
  }
  // Output goes to the context's print sink and the result is always true, so print never makes a
  // rule body fail.
  ctx.Print(out);
  return Value::Bool(true);
}

std::optional<Value> Trace(BuiltinContext&, Args a) {
  // trace only checks that its argument is a string; it produces no output here.
  StrArg("trace", a, 0);
  return Value::Bool(true);
}

// ---- time ----

constexpr int64_t kNsPerSec = 1'000'000'000;
// 86400 × 10^9 = 8.64 × 10^13 nanoseconds per day, well within int64.
constexpr int64_t kNsPerDay = 86400 * kNsPerSec;


// The instant comes from the context rather than from a clock read here.
std::optional<Value> NowNs(BuiltinContext& ctx, Args) { return Value::Int(ctx.NowNs()); }

// Reads exactly n ASCII digits starting at pos. It fails if the string is too short or any
// character is not a digit, and out may hold a partial value after a failure.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  // The date and time sit at fixed positions, as in "2021-05-06T07:08:09"; at least 20 characters
  // are required, leaving room for a zone designator. The first Digits call checks its own bounds
  // before the size test runs. The separator may be 'T' or 't'.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Calendar ranges are enforced, with the day checked against the real month length; a seconds
  // value of 60 is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  // Any number of fraction digits is accepted: the first is worth 10^8 ns and each later one a
  // tenth as much, so ".5" gives 500000000. After the ninth digit scale reaches 0, so further
  // digits add nothing.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot with no digit after it is malformed.
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  // A zone designator is required: 'Z', 'z' or a numeric offset.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    // A numeric offset must be ±HH:MM; "+05:30" gives 19800 seconds and "-08:00" gives -28800.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om)) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing characters reject the whole string.
  if (i != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, mo, d);
  // Computed in 128 bits so far-off years cannot overflow before the range check. Example:
  // "1970-01-02T00:00:00+01:00" gives days 1 and offset 3600, so (86400 − 3600) × 10^9 = 82800 ×
  // 10^9 ns.
  __int128 ns = (static_cast<__int128>(days) * 86400 + h * 3600 + mi * 60 + se - offset) * kNsPerSec + frac;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<Value> ParseRFC3339Ns(BuiltinContext&, Args a) {
  const std::string& s = StrArg("time.parse_rfc3339_ns", a, 0);
  auto ns = ParseRFC3339(s);
  // The message follows Go's wording and names the reference layout.
  if (!ns) ThrowBuiltin("time.parse_rfc3339_ns", fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s));
  return Value::Int(*ns);
}

// A time operand: a number of nanoseconds, or [ns, "zone"] (optionally with
// a layout as a third element where the built-in takes one).
struct TimeOperand {
  // The instant itself, in nanoseconds since the epoch in UTC.
  int64_t ns = 0;
  std::shared_ptr<const Zone> zone;
  std::optional<std::string> layout;
  // Seconds east of UTC at this instant.
  int64_t Offset() const { return zone->OffsetAt(FloorDivide(ns, kNsPerSec)).utc_offset; }
  // Nanoseconds of the same wall clock reading in UTC.
  int64_t Local() const { return ns + Offset() * kNsPerSec; }
};

int64_t NsFromNumber(std::string_view fn, const Value& v) {
  // Integers pass through unchanged; doubles are truncated toward zero.
  if (v.is_int()) return v.as_int();
  double d = v.as_double();
  // The comparison is written negated so NaN fails it too and is reported as too big.
  if (!(d < 9.2e18 && d > -9.2e18)) ThrowBuiltin(fn, "timestamp too big");
  return static_cast<int64_t>(d);
}

TimeOperand TimeArg(std::string_view fn, Args a, int i, bool with_layout = false) {
  // The wording of the type error depends on whether a layout element is allowed in this position.
  const char* want = with_layout ? "either number (ns) or [number (ns), string (tz)] or [number (ns), string (tz), string (layout)]"
                                 : "either number (ns) or [number (ns), string (tz)]";
  TimeOperand t;
  const Value& v = a[i];
  std::string tz;
  if (v.is_array()) {
    auto items = v.items();
    // Accepted shapes are [number, string], plus [number, string, string] where layouts are
    // allowed; any other array is a type error.
    bool shape = (items.size() == 2 || (with_layout && items.size() == 3)) && items[0].is_number() && items[1].is_string() &&
                 (items.size() == 2 || items[2].is_string());
    if (!shape) ThrowType(fn, i + 1, want, v);
    t.ns = NsFromNumber(fn, items[0]);
    tz = items[1].as_string();
    if (items.size() == 3) t.layout = items[2].as_string();
  } else if (v.is_number()) {
    t.ns = NsFromNumber(fn, v);
  } else {
    ThrowType(fn, i + 1, want, v);
  }
  // A bare number leaves tz empty, so LoadZone receives an empty name; a null zone for any name is
  // an error.
  t.zone = LoadZone(tz);
  if (!t.zone) ThrowBuiltin(fn, fmt::format("unknown time zone {}", tz));
  return t;
}

std::optional<Value> TimeDate(BuiltinContext&, Args a) {
  // The local wall-clock reading is split into whole days, then turned into year, month and day.
  int64_t ns = TimeArg("time.date", a, 0).Local();
  int64_t y, m, d;
  CivilFromDays(FloorDivide(ns, kNsPerDay), y, m, d);
  return Value::Array({Value::Int(y), Value::Int(m), Value::Int(d)});
}

std::optional<Value> TimeClock(BuiltinContext&, Args a) {
  int64_t ns = TimeArg("time.clock", a, 0).Local();
  // Seconds since local midnight: a Local value of 3723 × 10^9 gives 3723 s and so [1, 2, 3].
  int64_t secs = FloorDivide(ns, kNsPerSec) - FloorDivide(ns, kNsPerDay) * 86400;
  return Value::Array({Value::Int(secs / 3600), Value::Int(secs / 60 % 60), Value::Int(secs % 60)});
}

std::optional<Value> TimeWeekday(BuiltinContext&, Args a) {
  static const char* kDays[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
  // Day 0 is 1970-01-01, a Thursday, which is why the table starts there; the double modulo keeps
  // negative days in range, so day −1 maps to index 6, Wednesday.
  int64_t days = FloorDivide(TimeArg("time.weekday", a, 0).Local(), kNsPerDay);
  int64_t idx = ((days % 7) + 7) % 7;
  return Value::String(kDays[idx]);
}

// time.diff: the calendar difference between two instants as [years,
// months, days, hours, minutes, seconds], each field normalised into its
// range, read in the zone of each operand.
std::optional<Value> TimeDiff(BuiltinContext&, Args a) {
  // Each operand is read in its own zone, so both readings can be in different zones.
  TimeOperand t1 = TimeArg("time.diff", a, 0), t2 = TimeArg("time.diff", a, 1);
  int64_t l1 = t1.Local(), l2 = t2.Local();
  // Ordering is by true instant, but the local readings are what gets swapped, so the later
  // reading always ends up in l2.
  if (t1.ns > t2.ns) std::swap(l1, l2);
  auto split = [](int64_t ns, int64_t f[6]) {
    int64_t day = FloorDivide(ns, kNsPerDay);
    int64_t secs = FloorDivide(ns, kNsPerSec) - day * 86400;
    CivilFromDays(day, f[0], f[1], f[2]);
    f[3] = secs / 3600;
    f[4] = secs / 60 % 60;
    f[5] = secs % 60;
  };
  int64_t x[6], y[6];
  split(l1, x);
  split(l2, y);
  int64_t d[6];
  // Field-by-field differences, then each negative field borrows one unit from the next larger
  // field.
  for (int k = 0; k < 6; ++k) d[k] = y[k] - x[k];
  if (d[5] < 0) { d[5] += 60; --d[4]; }
  if (d[4] < 0) { d[4] += 60; --d[3]; }
  if (d[3] < 0) { d[3] += 24; --d[2]; }
  // Example: 2021-01-15 to 2021-03-10 gives months 2 and days −5; borrowing February 2021's 28
  // days makes it 1 month 23 days.
  if (d[2] < 0) {
    // Borrow the length of the month before the later date's month.
    int64_t py = y[0], pm = y[1] - 1;
    if (pm == 0) { pm = 12; --py; }
    d[2] += DaysInMonth(py, pm);
    --d[1];
  }
  // A negative month count borrows a year.
  if (d[1] < 0) { d[1] += 12; --d[0]; }
  std::vector<Value> out;
  for (int64_t v : d) out.push_back(Value::Int(v));
  return Value::Array(std::move(out));
}

std::optional<Value> TimeAddDate(BuiltinContext&, Args a) {
  // The instant is split into calendar fields in UTC; no zone is involved.
  int64_t ns = IntArg("time.add_date", a, 0);
  int64_t years = IntArg("time.add_date", a, 1);
  int64_t months = IntArg("time.add_date", a, 2);
  int64_t days = IntArg("time.add_date", a, 3);
  int64_t day_index = FloorDivide(ns, kNsPerDay);
  // The time of day is kept apart and added back unchanged after the date moves.
  int64_t within = ns - day_index * kNsPerDay;
  int64_t y, m, d;
  CivilFromDays(day_index, y, m, d);
  y += years;
  // Months are counted from zero so FloorDivide can carry whole years in either direction:
  // November (m = 11) plus 3 months gives mm = 13, hence year + 1 and mm = 1, which is February.
  int64_t mm = m - 1 + months;
  y += FloorDivide(mm, 12);
  mm = mm - FloorDivide(mm, 12) * 12;
  // Go normalises an overflowing day into the next month.
  int64_t nd = DaysFromCivil(y, mm + 1, 1) + (d - 1) + days;
  // Example: 2021-01-31 plus one month starts from February 1 and adds 30 days, giving 2021-03-03
  // at the same time of day.
  __int128 out = static_cast<__int128>(nd) * kNsPerDay + within;
  // The 128-bit result is range-checked before narrowing to int64.
  if (out > INT64_MAX || out < INT64_MIN) ThrowBuiltin("time.add_date", "time outside of valid range");
  return Value::Int(static_cast<int64_t>(out));
}

std::optional<Value> ParseDurationNs(BuiltinContext&, Args a) {
  const std::string& s = StrArg("time.parse_duration_ns", a, 0);
  // fail always throws; its return type lets it be written as a return statement.
  auto fail = [&]() -> std::optional<Value> {
    ThrowBuiltin("time.parse_duration_ns", fmt::format("time: invalid duration \"{}\"", s));
  };
  size_t i = 0;
  bool neg = false;
  // An optional leading sign is consumed, and only '-' negates.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // A bare "0", signed or not, is the only form allowed without a unit.
  if (s.substr(i) == "0") return Value::Int(0);
  // An empty string, or a sign on its own, is invalid.
  if (i >= s.size()) return fail();
  long double total = 0;
  // The string is a run of number-and-unit pairs: "1h30m" gives 3600 × 10^9 + 1800 × 10^9 = 5.4 ×
  // 10^12 ns.
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // A unit with no number in front of it fails.
    if (i == start) return fail();
    // Numbers may have fractions and are summed in long double, so "1.5h" also gives 5.4 × 10^12
    // ns.
    long double num = std::strtold(s.substr(start, i - start).c_str(), nullptr);
    size_t us = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // The unit is the whole run of characters that are neither digits nor dots.
    std::string unit = s.substr(us, i - us);
    long double mult;
    // Besides "us", two multibyte spellings also mean microseconds. Any other unit fails,
    // including an empty one after a number, such as "5".
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return fail();
    total += num * mult;
  }
  // The limit is applied to the magnitude before the sign; the conversion then truncates toward
  // zero.
  if (total > 9.2e18L) return fail();
  return Value::Int(static_cast<int64_t>(neg ? -total : total));
}

// Go's named layouts, accepted wherever a layout is.
std::string_view NamedLayout(std::string_view l) {
  // Named layouts are expanded into Go reference layouts before parsing or formatting.
  static const std::pair<const char*, const char*> kNamed[] = {
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
      {"DateTime", "2006-01-02 15:04:05"},
      {"DateOnly", "2006-01-02"},
      {"TimeOnly", "15:04:05"},
  };
  // Linear search; any other string is returned unchanged and treated as a layout itself.
  for (const auto& [name, layout] : kNamed) {
    if (l == name) return layout;
  }
  return l;
}

// Go reference-layout parsing for the common elements.
std::optional<int64_t> ParseLayout(std::string_view layout, std::string_view v) {
  // Fields the layout does not mention keep these defaults: January 1 of year 1, midnight, with
  // offset 0.
  int64_t y = 1, mo = 1, d = 1, h = 0, mi = 0, se = 0, frac = 0, off = 0;
  bool pm = false, has_pm = false;
  std::string zone_name;  // an abbreviation to look up in the local zone
  size_t li = 0, vi = 0;
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Tests whether the layout continues with p at the current layout position.
  auto starts = [&](std::string_view p) { return layout.substr(li, p.size()) == p; };
  // Reads at least min and at most max digits from the value, stopping at the first non-digit; "7"
  // satisfies (1, 2) but not (2, 2).
  auto num = [&](size_t min, size_t max, int64_t& out) {
    size_t st = vi;
    out = 0;
    while (vi < v.size() && vi - st < max && v[vi] >= '0' && v[vi] <= '9') out = out * 10 + (v[vi++] - '0');
    return vi - st >= min;
  };
  // A fraction after a seconds field is accepted when the layout has none.
  auto seconds_fraction = [&]() {
    // A digit must follow the dot, and the layout's next character must not begin its own fraction
    // element; the digits are weighted the same way as in RFC 3339 parsing.
    if (vi < v.size() && v[vi] == '.' && vi + 1 < v.size() && v[vi + 1] >= '0' && v[vi + 1] <= '9' &&
        (li >= layout.size() || (layout[li] != '.' && layout[li] != ','))) {
      ++vi;
      int64_t scale = 100'000'000;
      while (vi < v.size() && v[vi] >= '0' && v[vi] <= '9') {
        frac += (v[vi++] - '0') * scale;
        scale /= 10;
      }
    }
  };
  // Elements are tried longest first, with "January" before "Jan", "Monday" before "Mon", "2006"
  // and the two-digit fields before "1" to "5", so a longer element is never split into shorter
  // ones.
  while (li < layout.size()) {
    if (starts("2006")) {
      // The four-digit year must have exactly four digits.
      if (!num(4, 4, y)) return std::nullopt;
      li += 4;
    } else if (starts("January")) {
      bool ok = false;
      for (int i = 0; i < 12; ++i) {
        // Full month names, matched case-sensitively.
        if (v.substr(vi, std::strlen(kMonths[i])) == kMonths[i]) {
          mo = i + 1;
          vi += std::strlen(kMonths[i]);
          ok = true;
          break;
        }
      }
      if (!ok) return std::nullopt;
      li += 7;
    } else if (starts("Jan")) {
      bool ok = false;
      for (int i = 0; i < 12; ++i) {
        // Only the first three letters of each month are compared.
        if (v.substr(vi, 3) == std::string_view(kMonths[i], 3)) {
          mo = i + 1;
          vi += 3;
          ok = true;
          break;
        }
      }
      if (!ok) return std::nullopt;
      li += 3;
    } else if (starts("Monday")) {
      bool ok = false;
      // A weekday name is consumed but never checked against the date.
      for (const char* dn : kDays) {
        if (v.substr(vi, std::strlen(dn)) == dn) {
          vi += std::strlen(dn);
          ok = true;
          break;
        }
      }
      if (!ok) return std::nullopt;
      li += 6;
    } else if (starts("Mon")) {
      // "Mon" skips three characters of the value without comparing them to anything.
      vi += 3;
      li += 3;
    } else if (starts("MST")) {
      // A zone abbreviation: three upper-case letters, four or five ending
      // in T (CEST, AKST), ChST and MeST, or GMT with an hour offset. A name
      // the system's local zone uses takes that offset; other names read
      // as UTC.
      std::string_view z = v.substr(vi);
      // Reads a sign plus up to three digits, allowing hours up to 23, and returns how many
      // characters it used, or 0 when there is no valid offset.
      auto signed_hours = [](std::string_view t, int64_t& hours) -> size_t {
        if (t.empty() || (t[0] != '+' && t[0] != '-')) return 0;
        size_t k = 1;
        int64_t x = 0;
        while (k < t.size() && k < 4 && t[k] >= '0' && t[k] <= '9') x = x * 10 + (t[k++] - '0');
        if (k == 1 || x > 23) return 0;
        hours = t[0] == '-' ? -x : x;
        return k;
      };
      size_t n = 0;
      int64_t hours = 0;
      if (z.size() < 3) return std::nullopt;
      // These two mixed-case names are matched before the upper-case rule, which would not accept
      // them.
      if (z.starts_with("ChST") || z.starts_with("MeST")) {
        n = 4;
      } else if (z.starts_with("GMT")) {
        // "GMT+5" consumes five characters and sets off to 18000; a plain "GMT" consumes three and
        // leaves off at 0.
        n = 3 + signed_hours(z.substr(3), hours);
        off = hours * 3600;
      } else if (z[0] == '+' || z[0] == '-') {
        // A bare numeric offset in the value is consumed here but sets no offset.
        n = signed_hours(z, hours);
      } else {
        size_t upper = 0;
        while (upper < z.size() && upper < 6 && z[upper] >= 'A' && z[upper] <= 'Z') ++upper;
        // upper counts the leading capitals, stopping at six.
        if (upper == 3 || (upper == 4 && (z[3] == 'T' || z.starts_with("WITA"))) || (upper == 5 && z[4] == 'T')) n = upper;
      }
      if (n == 0) return std::nullopt;
      // The GMT form keeps the offset computed above; every other name is stored for the
      // local-zone lookup after parsing.
      if (!z.starts_with("GMT")) zone_name = std::string(z.substr(0, n));
      vi += n;
      li += 3;
    } else if (starts("01")) {
      // "01" needs exactly two digits; the range is checked once parsing is done.
      if (!num(2, 2, mo)) return std::nullopt;
      li += 2;
    } else if (starts("02")) {
      if (!num(2, 2, d)) return std::nullopt;
      li += 2;
    } else if (starts("_2")) {
      // "_2" allows a space-padded day: " 5" and "15" are both accepted.
      if (vi < v.size() && v[vi] == ' ') ++vi;
      if (!num(1, 2, d)) return std::nullopt;
      li += 2;
    } else if (starts("15")) {
      if (!num(2, 2, h)) return std::nullopt;
      li += 2;
    } else if (starts("03")) {
      // "03" reads a 12-hour value, which the AM/PM handling after the loop adjusts.
      if (!num(2, 2, h)) return std::nullopt;
      li += 2;
    } else if (starts("04")) {
      if (!num(2, 2, mi)) return std::nullopt;
      li += 2;
    } else if (starts("05")) {
      if (!num(2, 2, se)) return std::nullopt;
      li += 2;
      seconds_fraction();
    } else if (starts("06")) {
      if (!num(2, 2, y)) return std::nullopt;
      // Two-digit years from 69 up become 19xx and lower ones 20xx: "68" is 2068 and "69" is 1969.
      y += y >= 69 ? 1900 : 2000;
      li += 2;
    } else if (starts("PM") || starts("pm")) {
      has_pm = true;
      std::string_view x = v.substr(vi, 2);
      // Any two characters other than "PM" or "pm" count as AM.
      pm = x == "PM" || x == "pm";
      vi += 2;
      li += 2;
    } else if (starts("Z07:00") || starts("-07:00") || starts("Z0700") || starts("-0700") || starts("Z07") || starts("-07")) {
      // The Z forms also accept a literal 'Z' for UTC. lw is the width of the layout element: 6
      // with a colon, 5 without, 3 for hours only. "+05:30" against "-07:00" gives off = 19800.
      bool z = layout[li] == 'Z';
      size_t lw = starts("Z07:00") || starts("-07:00") ? 6 : (starts("Z0700") || starts("-0700") ? 5 : 3);
      if (z && vi < v.size() && v[vi] == 'Z') {
        ++vi;
      } else {
        if (vi >= v.size() || (v[vi] != '+' && v[vi] != '-')) return std::nullopt;
        int sign = v[vi] == '-' ? -1 : 1;
        ++vi;
        int64_t oh = 0, om = 0;
        if (!num(2, 2, oh)) return std::nullopt;
        if (lw == 6) {
          if (vi >= v.size() || v[vi] != ':') return std::nullopt;
          ++vi;
        }
        // The three-character forms read hours only, so minutes stay 0.
        if (lw != 3 && !num(2, 2, om)) return std::nullopt;
        off = sign * (oh * 3600 + om * 60);
      }
      li += lw;
    } else if (starts(".000") || starts(".999") || starts(",000") || starts(",999")) {
      // n counts the separator plus its run of 0s or 9s. ".000" demands exactly three digits,
      // while ".999" accepts any number of digits or no fraction at all.
      size_t n = 1;
      while (li + n < layout.size() && (layout[li + n] == '0' || layout[li + n] == '9')) ++n;
      bool nines = layout[li + 1] == '9';
      li += n;
      if (vi < v.size() && (v[vi] == '.' || v[vi] == ',')) {
        ++vi;
        int64_t scale = 100'000'000;
        size_t digits = 0;
        while (vi < v.size() && v[vi] >= '0' && v[vi] <= '9') {
          frac += (v[vi++] - '0') * scale;
          scale /= 10;
          ++digits;
        }
        if (!nines && digits != n - 1) return std::nullopt;
      } else if (!nines) {
        return std::nullopt;
      }
    } else if (starts("1")) {
      // The one-digit forms accept one or two digits, so "3" and "12" both fit "1".
      if (!num(1, 2, mo)) return std::nullopt;
      li += 1;
    } else if (starts("2")) {
      if (!num(1, 2, d)) return std::nullopt;
      li += 1;
    } else if (starts("3")) {
      if (!num(1, 2, h)) return std::nullopt;
      li += 1;
    } else if (starts("4")) {
      if (!num(1, 2, mi)) return std::nullopt;
      li += 1;
    } else if (starts("5")) {
      if (!num(1, 2, se)) return std::nullopt;
      li += 1;
      seconds_fraction();
    } else {
      // Any other layout character must appear literally in the value.
      if (vi >= v.size() || v[vi] != layout[li]) return std::nullopt;
      ++vi;
      ++li;
    }
  }
  // Unconsumed value characters reject the parse.
  if (vi != v.size()) return std::nullopt;
  // With AM/PM present, 12 becomes 0 and PM adds 12: "12:05AM" is 00:05, "12:05PM" is 12:05 and
  // "1:05PM" is 13:05.
  if (has_pm) {
    if (h == 12) h = 0;
    if (pm) h += 12;
  }
  // Ranges are checked only after the AM/PM adjustment.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Only names other than "UTC" are looked up. If the local zone cannot be loaded or the name is
  // not found, off keeps whatever it already held.
  if (!zone_name.empty() && zone_name != "UTC") {
    if (auto local = LoadZone("Local")) {
      int64_t wall = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
      bool found = false;
      // The offset under that name in force at the time, else any offset
      // the zone has used under that name.
      for (const ZoneOffset& t : local->types) {
        if (t.abbrev != zone_name) continue;
        // Subtracting this type's offset gives the UTC instant the reading would denote; the
        // offset is used only if the zone really goes by that name at that instant.
        ZoneOffset at = local->OffsetAt(wall - t.utc_offset);
        if (at.abbrev == zone_name) {
          off = at.utc_offset;
          found = true;
          break;
        }
      }
      // The fallback takes the first type carrying the name.
      for (size_t k = 0; !found && k < local->types.size(); ++k) {
        if (local->types[k].abbrev == zone_name) {
          off = local->types[k].utc_offset;
          found = true;
        }
      }
    }
  }
  // The same 128-bit computation as in RFC 3339 parsing, with the fraction added in at the end.
  __int128 ns = (static_cast<__int128>(DaysFromCivil(y, mo, d)) * 86400 + h * 3600 + mi * 60 + se - off) * kNsPerSec + frac;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<Value> ParseNs(BuiltinContext&, Args a) {
  const std::string& layout = StrArg("time.parse_ns", a, 0);
  const std::string& v = StrArg("time.parse_ns", a, 1);
  // Named layouts are expanded first, but an error message shows the layout exactly as the caller
  // gave it.
  auto ns = ParseLayout(NamedLayout(layout), v);
  if (!ns) ThrowBuiltin("time.parse_ns", fmt::format("parsing time \"{}\" as \"{}\": cannot parse", v, layout));
  return Value::Int(*ns);
}

// Formats with a Go reference layout ("2006-01-02T15:04:05Z07:00").
std::string FormatLayout(std::string_view layout, const TimeOperand& t) {
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // The zone's offset at this instant, looked up in whole seconds.
  ZoneOffset zo = t.zone->OffsetAt(FloorDivide(t.ns, kNsPerSec));
  int64_t local = t.ns + int64_t{zo.utc_offset} * kNsPerSec;
  int64_t day = FloorDivide(local, kNsPerDay);
  int64_t rem = local - day * kNsPerDay;
  int64_t y, mo, d;
  CivilFromDays(day, y, mo, d);
  // rem is the time of day in nanoseconds, used for both the clock fields and the fraction.
  int64_t secs = rem / kNsPerSec, frac = rem % kNsPerSec;
  int64_t h = secs / 3600, mi = secs / 60 % 60, se = secs % 60;
  // Indexed from Sunday = 0: day 0, a Thursday, gives 4.
  int64_t wd = ((day + 4) % 7 + 7) % 7;
  // Day of the year counts from 1, so January 1 is 1.
  int64_t yday = day - DaysFromCivil(y, 1, 1) + 1;
  std::string out;
  size_t i = 0;
  auto at = [&](std::string_view p) { return layout.substr(i, p.size()) == p; };
  // The Z forms print "Z" when the offset is 0; otherwise sign and hours, then optional minutes
  // and seconds, so 19800 with a colon gives "+05:30".
  auto zone = [&](bool z, bool colon, bool minutes, bool seconds) {
    int32_t off = zo.utc_offset;
    if (z && off == 0) {
      out += "Z";
      return;
    }
    out += off < 0 ? "-" : "+";
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{:02}", a / 3600);
    if (minutes) out += fmt::format("{}{:02}", colon ? ":" : "", a / 60 % 60);
    if (seconds) out += fmt::format("{}{:02}", colon ? ":" : "", a % 60);
  };
  // Tests run longest first, so "January" wins over "Jan", the day-of-year "002" and "__2" over
  // "02" and "_2", and "Z070000" over "Z0700" over "Z07".
  while (i < layout.size()) {
    if (at("January")) { out += kMonths[mo - 1]; i += 7; }
    else if (at("Jan")) { out += std::string_view(kMonths[mo - 1], 3); i += 3; }
    else if (at("Monday")) { out += kDays[wd]; i += 6; }
    else if (at("Mon")) { out += std::string_view(kDays[wd], 3); i += 3; }
    else if (at("MST")) {
      // Without an abbreviation the zone prints as a numeric offset: −18000 gives "-0500".
      out += zo.abbrev.empty() ? fmt::format("{:+03}{:02}", zo.utc_offset / 3600, std::abs(zo.utc_offset) / 60 % 60) : zo.abbrev;
      i += 3;
    }
    else if (at("2006")) { out += fmt::format("{:04}", y); i += 4; }
    else if (at("002")) { out += fmt::format("{:03}", yday); i += 3; }
    else if (at("__2")) { out += fmt::format("{:>3}", yday); i += 3; }
    else if (at("01")) { out += fmt::format("{:02}", mo); i += 2; }
    else if (at("02")) { out += fmt::format("{:02}", d); i += 2; }
    else if (at("_2")) { out += fmt::format("{:>2}", d); i += 2; }
    else if (at("03")) { out += fmt::format("{:02}", h % 12 == 0 ? 12 : h % 12); i += 2; }
    else if (at("04")) { out += fmt::format("{:02}", mi); i += 2; }
    else if (at("05")) { out += fmt::format("{:02}", se); i += 2; }
    else if (at("06")) { out += fmt::format("{:02}", ((y % 100) + 100) % 100); i += 2; }
    else if (at("15")) { out += fmt::format("{:02}", h); i += 2; }
    else if (at("PM")) { out += h >= 12 ? "PM" : "AM"; i += 2; }
    else if (at("pm")) { out += h >= 12 ? "pm" : "am"; i += 2; }
    else if (at("Z070000") || at("-070000")) { zone(layout[i] == 'Z', false, true, true); i += 7; }
    else if (at("Z07:00:00") || at("-07:00:00")) { zone(layout[i] == 'Z', true, true, true); i += 9; }
    else if (at("Z0700") || at("-0700")) { zone(layout[i] == 'Z', false, true, false); i += 5; }
    else if (at("Z07:00") || at("-07:00")) { zone(layout[i] == 'Z', true, true, false); i += 6; }
    else if (at("Z07") || at("-07")) { zone(layout[i] == 'Z', false, false, false); i += 3; }
    else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
             (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      // n counts the separator plus the run of the same digit that follows it.
      size_t n = 1;
      while (i + n < layout.size() && layout[i + n] == layout[i + 1]) ++n;
      // A run followed by yet another digit is not a fraction element; only the separator is
      // copied, and scanning resumes at the next character.
      if (i + n < layout.size() && layout[i + n] >= '0' && layout[i + n] <= '9') {
        out.push_back(layout[i++]);
        continue;
      }
      // At most nine digits; the fraction is zero-padded to nine and then cut. frac = 120000000
      // gives ".120" for ".000" and ".12" for ".999".
      size_t digits = std::min<size_t>(n - 1, 9);
      std::string f = fmt::format("{:09}", frac).substr(0, digits);
      // The 9 form drops trailing zeros and, when nothing is left, the whole element including its
      // separator.
      if (layout[i + 1] == '9') {
        while (!f.empty() && f.back() == '0') f.pop_back();
        if (!f.empty()) out += layout[i] + f;
      } else {
        out += layout[i] + f;
      }
      i += n;
    }
    else if (at("1")) { out += std::to_string(mo); i += 1; }
    else if (at("2")) { out += std::to_string(d); i += 1; }
    else if (at("3")) { out += std::to_string(h % 12 == 0 ? 12 : h % 12); i += 1; }
    else if (at("4")) { out += std::to_string(mi); i += 1; }
    else if (at("5")) { out += std::to_string(se); i += 1; }
    else { out.push_back(layout[i++]); }
  }
  return out;
}

std::optional<Value> TimeFormat(BuiltinContext&, Args a) {
  TimeOperand t = TimeArg("time.format", a, 0, true);
  // Without a layout, output uses the RFC 3339 form with up to nine fraction digits.
  return Value::String(FormatLayout(t.layout ? NamedLayout(*t.layout) : "2006-01-02T15:04:05.999999999Z07:00", t));
}

// ---- crypto ----

std::string Hex(const unsigned char* p, size_t n) {
  // Lower-case hex, two characters per byte, high nibble first.
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

template <int Kind>  // 0 md5, 1 sha1, 2 sha256, 3 sha512
const EVP_MD* Digest() {
  return Kind == 0 ? EVP_md5() : Kind == 1 ? EVP_sha1() : Kind == 2 ? EVP_sha256() : EVP_sha512();
}

template <int Kind>
std::optional<Value> Hash(BuiltinContext&, Args a) {
  // Names are indexed by Kind, so this order has to match Digest's mapping.
  static const char* kNames[] = {"crypto.md5", "crypto.sha1", "crypto.sha256", "crypto.sha512"};
  const std::string& s = StrArg(kNames[Kind], a, 0);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // One-shot digest; n receives the digest length (16, 20, 32 or 64 bytes), so the hex is twice
  // that many characters.
  EVP_Digest(s.data(), s.size(), out, &n, Digest<Kind>(), nullptr);
  return Value::String(Hex(out, n));
}

template <int Kind>
std::optional<Value> Hmac(BuiltinContext&, Args a) {
  static const char* kNames[] = {"crypto.hmac.md5", "crypto.hmac.sha1", "crypto.hmac.sha256", "crypto.hmac.sha512"};
  const std::string& s = StrArg(kNames[Kind], a, 0);
  const std::string& key = StrArg(kNames[Kind], a, 1);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The key is the second argument and the message the first.
  HMAC(Digest<Kind>(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(s.data()),
       s.size(), out, &n);
  return Value::String(Hex(out, n));
}

std::optional<Value> HmacEqual(BuiltinContext&, Args a) {
  const std::string& x = StrArg("crypto.hmac.equal", a, 0);
  const std::string& y = StrArg("crypto.hmac.equal", a, 1);
  // A length mismatch answers false at once; otherwise every byte is examined, with differences
  // ORed together instead of stopping at the first mismatch.
  if (x.size() != y.size()) return Value::Bool(false);
  unsigned char diff = 0;
  for (size_t i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return Value::Bool(diff == 0);
}

// ---- net ----

struct Net {
  // 4 for IPv4, 6 for IPv6.
  int family = 4;  // 4 or 6
  // An IPv4 address occupies the first four bytes; the remaining bytes stay zero.
  std::array<unsigned char, 16> addr{};
  // Prefix length in bits; a plain address gets the full width.
  int prefix = 0;
};

std::optional<Net> ParseIP(const std::string& s) {
  Net n;
  // inet_pton writes four bytes for IPv4, leaving the other twelve zero.
  if (inet_pton(AF_INET, s.c_str(), n.addr.data()) == 1) {
    n.family = 4;
    n.prefix = 32;
    return n;
  }
  if (inet_pton(AF_INET6, s.c_str(), n.addr.data()) == 1) {
    n.family = 6;
    n.prefix = 128;
    // IPv4-mapped addresses compare as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // ::ffff:a.b.c.d moves its last four bytes to the front and then counts as IPv4 /32.
    if (std::memcmp(n.addr.data(), kMapped, 12) == 0) {
      std::memmove(n.addr.data(), n.addr.data() + 12, 4);
      std::memset(n.addr.data() + 4, 0, 12);
      n.family = 4;
      n.prefix = 32;
    }
    return n;
  }
  return std::nullopt;
}

std::optional<Net> ParseCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto n = ParseIP(s.substr(0, slash));
  if (!n) return std::nullopt;
  std::string p = s.substr(slash + 1);
  // The prefix must be one to three decimal digits with no sign, so std::stoi sees only digits.
  if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int prefix = std::stoi(p);
  // Host bits beyond the prefix are not required to be zero; every comparison masks them instead.
  if (prefix > (n->family == 4 ? 32 : 128)) return std::nullopt;
  n->prefix = prefix;
  return n;
}

bool PrefixContains(const Net& net, const Net& x) {
  // x must be of the same family and at least as specific as net.
  if (net.family != x.family || x.prefix < net.prefix) return false;
  // Example: a /20 compares two whole bytes, then the third under mask 0xF0.
  int full = net.prefix / 8, rest = net.prefix % 8;
  if (std::memcmp(net.addr.data(), x.addr.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest) {
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((net.addr[static_cast<size_t>(full)] & mask) != (x.addr[static_cast<size_t>(full)] & mask)) return false;
  }
  return true;
}

std::optional<Value> CidrContains(BuiltinContext&, Args a) {
  const std::string& c = StrArg("net.cidr_contains", a, 0);
  const std::string& x = StrArg("net.cidr_contains", a, 1);
  auto net = ParseCIDR(c);
  if (!net) ThrowBuiltin("net.cidr_contains", fmt::format("invalid CIDR address: {}", c));
  // The second argument may be a single address or a prefix.
  auto other = x.find('/') != std::string::npos ? ParseCIDR(x) : ParseIP(x);
  if (!other) ThrowBuiltin("net.cidr_contains", fmt::format("invalid IP or CIDR address: {}", x));
  return Value::Bool(PrefixContains(*net, *other));
}

std::optional<Value> CidrIntersects(BuiltinContext&, Args a) {
  const std::string& x = StrArg("net.cidr_intersects", a, 0);
  const std::string& y = StrArg("net.cidr_intersects", a, 1);
  auto n1 = ParseCIDR(x);
  auto n2 = ParseCIDR(y);
  if (!n1) ThrowBuiltin("net.cidr_intersects", fmt::format("invalid CIDR address: {}", x));
  if (!n2) ThrowBuiltin("net.cidr_intersects", fmt::format("invalid CIDR address: {}", y));
  // Two prefixes either nest or are disjoint, so they overlap exactly when one contains the other.
  return Value::Bool(PrefixContains(*n1, *n2) || PrefixContains(*n2, *n1));
}

std::optional<Value> CidrIsValid(BuiltinContext&, Args a) {
  // A non-string argument gives false instead of a type error.
  if (!a[0].is_string()) return Value::Bool(false);
  return Value::Bool(ParseCIDR(a[0].as_string()).has_value());
}

std::optional<Value> CidrContainsMatches(BuiltinContext&, Args a) {
  // Collections of CIDRs and of addresses; gives [i, j] pairs that match.
  auto list = [&](int i) {
    // Each entry is a pair of result key and address text: a string argument is keyed by itself,
    // array entries by index, set entries by the entry itself and object entries by member key. An
    // entry that is a non-empty array contributes its first item as the text.
    std::vector<std::pair<Value, std::string>> out;
    if (a[i].is_string()) {
      out.emplace_back(a[i], a[i].as_string());
    } else if (a[i].is_array()) {
      auto items = a[i].items();
      for (size_t k = 0; k < items.size(); ++k) {
        const Value& e = items[k];
        const Value& s = e.is_array() && !e.items().empty() ? e.items()[0] : e;
        if (!s.is_string()) ThrowType("net.cidr_contains_matches", i + 1, "string or array of strings", a[i]);
        out.emplace_back(Value::Int(static_cast<int64_t>(k)), s.as_string());
      }
    } else if (a[i].is_set()) {
      for (const Value& e : a[i].items()) {
        const Value& s = e.is_array() && !e.items().empty() ? e.items()[0] : e;
        if (!s.is_string()) ThrowType("net.cidr_contains_matches", i + 1, "string or set of strings", a[i]);
        out.emplace_back(e, s.as_string());
      }
    } else if (a[i].is_object()) {
      for (const auto& [k, e] : a[i].members()) {
        const Value& s = e.is_array() && !e.items().empty() ? e.items()[0] : e;
        if (!s.is_string()) ThrowType("net.cidr_contains_matches", i + 1, "object of strings", a[i]);
        out.emplace_back(k, s.as_string());
      }
    } else {
      ThrowType("net.cidr_contains_matches", i + 1, "one of {string, array, set, object}", a[i]);
    }
    return out;
  };
  std::vector<Value> out;
  for (const auto& [ki, cidr] : list(0)) {
    auto net = ParseCIDR(cidr);
    if (!net) ThrowBuiltin("net.cidr_contains_matches", fmt::format("invalid CIDR address: {}", cidr));
    for (const auto& [kj, x] : list(1)) {
      // Invalid entries in the second collection are skipped silently, while an invalid CIDR in
      // the first throws.
      auto other = x.find('/') != std::string::npos ? ParseCIDR(x) : ParseIP(x);
      // Each match is reported as [key of the CIDR, key of the address].
      if (other && PrefixContains(*net, *other)) out.push_back(Value::Array({ki, kj}));
    }
  }
  return Value::Set(std::move(out));
}

using U128 = unsigned __int128;

// Bytes are packed big-endian, so an IPv4 address fills the low 32 bits.
U128 AddrBits(const Net& n) {
  U128 v = 0;
  size_t len = n.family == 4 ? 4 : 16;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | n.addr[i];
  return v;
}

int AddrWidth(int family) { return family == 4 ? 32 : 128; }

// Ones in the host part: IPv4 /24 gives 0xFF. An IPv6 /0 has 128 host bits and is special-cased,
// because shifting by 128 is not defined.
U128 HostMask(int family, int prefix) {
  int host = AddrWidth(family) - prefix;
  if (host == 0) return 0;
  if (host >= 128) return ~U128{0};
  return (U128{1} << host) - 1;
}

// Inverse of AddrBits: the low byte goes last, then inet_ntop renders the text.
std::string AddrText(int family, U128 v) {
  unsigned char b[16];
  size_t len = family == 4 ? 4 : 16;
  for (size_t i = len; i-- > 0;) {
    b[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, b, buf, sizeof buf);
  return buf;
}

// Expanding is bounded so that a policy cannot ask for millions of strings.
constexpr U128 kMaxExpand = U128{1} << 20;

std::optional<Value> CidrExpand(BuiltinContext&, Args a) {
  const std::string& c = StrArg("net.cidr_expand", a, 0);
  auto net = ParseCIDR(c);
  if (!net) ThrowBuiltin("net.cidr_expand", fmt::format("invalid CIDR address: {}", c));
  U128 mask = HostMask(net->family, net->prefix);
  // A mask of 2^20 or more is refused, so at most 2^20 strings are made: IPv4 /12 passes and /11
  // does not.
  if (mask >= kMaxExpand) ThrowBuiltin("net.cidr_expand", "CIDR too large to expand");
  U128 first = AddrBits(*net) & ~mask;
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(mask) + 1);
  // k runs from 0 up to and including mask, one string per address.
  for (U128 k = 0; k <= mask; ++k) out.push_back(Value::String(AddrText(net->family, first + k)));
  return Value::Set(std::move(out));
}

// net.cidr_merge: the fewest prefixes that cover exactly the given
// addresses and prefixes.
std::optional<Value> CidrMerge(BuiltinContext&, Args a) {
  constexpr const char* kFn = "net.cidr_merge";
  // The argument must be an array or a set; every element must be a string.
  if (!a[0].is_array() && !a[0].is_set()) ThrowType(kFn, 1, "one of {array, set}", a[0]);
  std::vector<std::pair<U128, U128>> ranges[2];  // [first, last] for IPv4, IPv6
  for (const Value& e : a[0].items()) {
    if (!e.is_string()) ThrowType(kFn, 1, "array of strings or set of strings", a[0]);
    const std::string& s = e.as_string();
    auto n = s.find('/') != std::string::npos ? ParseCIDR(s) : ParseIP(s);
    if (!n) ThrowBuiltin(kFn, fmt::format("IP address {} invalid", s));
    U128 mask = HostMask(n->family, n->prefix);
    U128 first = AddrBits(*n) & ~mask;
    // Each entry becomes an inclusive [first, last] range with host bits cleared and set; a bare
    // address is a one-address range.
    ranges[n->family == 4 ? 0 : 1].emplace_back(first, first | mask);
  }
  std::vector<Value> out;
  for (int f = 0; f < 2; ++f) {
    int family = f == 0 ? 4 : 6;
    auto& rs = ranges[f];
    // Sorting by first address lets a single pass merge overlapping ranges.
    std::sort(rs.begin(), rs.end());
    std::vector<std::pair<U128, U128>> merged;
    for (const auto& r : rs) {
      if (!merged.empty() && (r.first <= merged.back().second || r.first == merged.back().second + 1)) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    int width = AddrWidth(family);
    for (auto [lo, hi] : merged) {
      // Largest aligned block starting at lo that stays within hi.
      while (true) {
        int host = 0;
        while (host < width) {
          // At 128 bits the mask is all ones, avoiding an oversized shift.
          U128 size_mask = host + 1 >= 128 ? ~U128{0} : (U128{1} << (host + 1)) - 1;
          if ((lo & size_mask) != 0 || (lo | size_mask) > hi) break;
          ++host;
        }
        out.push_back(Value::String(AddrText(family, lo) + "/" + std::to_string(width - host)));
        // last is the final address of the block just emitted; the next block starts right after
        // it.
        U128 last = lo | HostMask(family, width - host);
        if (last >= hi) break;
        lo = last + 1;
      }
    }
  }
  return Value::Set(std::move(out));
}

// ---- uuid ----

std::optional<Value> UUIDRFC4122(BuiltinContext& ctx, Args a) {
  const std::string& k = StrArg("uuid.rfc4122", a, 0);
  // The memo is keyed by built-in name and argument, so repeated calls with the same argument in
  // one context return the same id.
  auto& memo = ctx.Memo();
  std::string key = "uuid.rfc4122:" + k;
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) ThrowBuiltin("uuid.rfc4122", "random source failed");
  // Sets the version nibble to 4 and the two variant bits to 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = Hex(b, 16);
  // Grouped 8-4-4-4-12 as in the canonical spelling.
  std::string id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  Value v = Value::String(id);
  memo.emplace(key, v);
  return v;
}

// uuid.parse: the fields of a UUID in any of its usual spellings
// (canonical, urn:uuid:, braces, bare hex); undefined when it is none.
std::optional<Value> UUIDParse(BuiltinContext&, Args a) {
  std::string s = StrArg("uuid.parse", a, 0);
  // 45 characters is "urn:uuid:" (9) plus a canonical form (36).
  if (s.size() == 45 && s.compare(0, 9, "urn:uuid:") == 0) s = s.substr(9);
  // 38 characters is a canonical form inside braces.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      // Dashes must appear at positions 8, 13, 18 and 23 and nowhere else.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    // A 32-character string is taken as bare hex; its digits are checked below.
    hex = s;
  } else {
    return std::nullopt;
  }
  unsigned char b[16];
  // Each byte comes from two hex characters of either case; any other character makes the result
  // undefined.
  for (size_t i = 0; i < 16; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // The version is the high nibble of byte 6.
  int version = b[6] >> 4;
  // The variant comes from the leading bits of byte 8: 0 is Reserved, 10 is RFC4122, 110 is
  // Microsoft, 111 is Future.
  const char* variant = (b[8] & 0x80) == 0 ? "Reserved" : (b[8] & 0xC0) == 0x80 ? "RFC4122" : (b[8] & 0xE0) == 0xC0 ? "Microsoft" : "Future";
  std::vector<std::pair<Value, Value>> out;
  out.emplace_back(Value::String("version"), Value::Int(version));
  out.emplace_back(Value::String("variant"), Value::String(variant));
  // Time, clock sequence and node fields are added only for versions 1 and 2.
  if (version == 1 || version == 2) {
    // 100 ns intervals since 1582-10-15, as nanoseconds since the epoch.
    uint64_t t = (uint64_t{b[6]} & 0x0F) << 56 | uint64_t{b[7]} << 48 | uint64_t{b[4]} << 40 | uint64_t{b[5]} << 32 |
                 uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | uint64_t{b[3]};
    constexpr int64_t kGregorianToUnix = 122192928000000000;  // in 100 ns
    // t is the 60-bit count assembled from the low nibble of byte 6 with byte 7, then bytes 4–5,
    // then bytes 0–3. Shifting by the epoch gap and scaling by 100 gives nanoseconds, which are
    // negative for earlier times.
    __int128 ns = (static_cast<__int128>(t) - kGregorianToUnix) * 100;
    out.emplace_back(Value::String("time"), Value::Int(static_cast<int64_t>(ns)));
    // The clock sequence is the low six bits of byte 8 followed by byte 9, 14 bits in all.
    out.emplace_back(Value::String("clocksequence"), Value::Int((b[8] & 0x3F) << 8 | b[9]));
    out.emplace_back(Value::String("nodeid"),
                     Value::String(fmt::format("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", b[10], b[11], b[12], b[13], b[14], b[15])));
    // Bit 1 of the first node byte marks a local address and bit 0 a multicast one.
    out.emplace_back(Value::String("macvariables"),
                     Value::String(std::string((b[10] & 2) ? "local" : "global") + ":" + ((b[10] & 1) ? "multicast" : "unicast")));
    if (version == 2) {
      // For version 2, bytes 0–3 hold a local id and byte 9 names its domain.
      out.emplace_back(Value::String("id"), Value::Int(int64_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3]));
      const char* domains[] = {"Person", "Group", "Org"};
      // Domains 0 to 2 have names; any other value is rendered as "Domain" followed by its number.
      out.emplace_back(Value::String("domain"), Value::String(b[9] < 3 ? domains[b[9]] : fmt::format("Domain{}", b[9])));
    }
  }
  return Value::Object(std::move(out));
}

// The engine runs embedded: there is no runtime configuration to report.
std::optional<Value> Runtime(BuiltinContext&, Args) { return Value::EmptyObject(); }

// ---- built-ins known but not offered inside the engine ----

std::optional<Value> Unsupported(BuiltinContext& ctx, Args) {
  (void)ctx;
  // Every call fails with this error, whatever its arguments.
  throw BuiltinError{"eval_builtin_error", "built-in function is not available in this engine"};
}

}  // namespace

void RegisterMisc(BuiltinMap& m) {
  // walk yields many results, so it is added as a relation rather than a function.
  AddRelation(m, "walk", 1, Walk);
  // Arity −1 makes print variadic.
  Add(m, "print", -1, Print);
  // Lets undefined arguments reach Print, where they are printed as "<undefined>".
  m["print"].tolerates_undefined = true;
  Add(m, "trace", 1, Trace);
  Add(m, "time.now_ns", 0, NowNs);
  Add(m, "time.parse_rfc3339_ns", 1, ParseRFC3339Ns);
  Add(m, "time.parse_ns", 2, ParseNs);
  Add(m, "time.parse_duration_ns", 1, ParseDurationNs);
  Add(m, "time.date", 1, TimeDate);
  Add(m, "time.clock", 1, TimeClock);
  Add(m, "time.weekday", 1, TimeWeekday);
  Add(m, "time.add_date", 4, TimeAddDate);
  Add(m, "time.format", 1, TimeFormat);
  Add(m, "time.diff", 2, TimeDiff);
  // The template argument picks both the digest and the name used in errors.
  Add(m, "crypto.md5", 1, Hash<0>);
  Add(m, "crypto.sha1", 1, Hash<1>);
  Add(m, "crypto.sha256", 1, Hash<2>);
  Add(m, "crypto.sha512", 1, Hash<3>);
  Add(m, "crypto.hmac.md5", 2, Hmac<0>);
  Add(m, "crypto.hmac.sha1", 2, Hmac<1>);
  Add(m, "crypto.hmac.sha256", 2, Hmac<2>);
  Add(m, "crypto.hmac.sha512", 2, Hmac<3>);
  Add(m, "crypto.hmac.equal", 2, HmacEqual);
  Add(m, "net.cidr_contains", 2, CidrContains);
  Add(m, "net.cidr_intersects", 2, CidrIntersects);
  Add(m, "net.cidr_is_valid", 1, CidrIsValid);
  Add(m, "net.cidr_contains_matches", 2, CidrContainsMatches);
  Add(m, "net.cidr_expand", 1, CidrExpand);
  Add(m, "net.cidr_merge", 1, CidrMerge);
  Add(m, "uuid.rfc4122", 1, UUIDRFC4122);
  Add(m, "uuid.parse", 1, UUIDParse);
  // Network and runtime access: names known so that capability lists and
  // `with` can refer to them; calling them fails.
  Add(m, "http.send", 1, Unsupported);
  // opa.runtime answers with an empty object rather than failing.
  Add(m, "opa.runtime", 0, Runtime);
  // Like http.send, this name exists only so that it can be referred to; calling it always fails.
  Add(m, "net.lookup_ip_addr", 1, Unsupported);
}

}  // namespace orvik::rego::internal
