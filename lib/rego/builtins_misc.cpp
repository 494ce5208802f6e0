// walk, print, time, crypto, net, uuid, and the built-ins a sandbox removes.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/number.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

// ---- walk ----

bool WalkNode(const Value& v, std::vector<Value>& path, const std::function<bool(const Value&)>& yield) {
  if (!yield(Value::Array({Value::Array(path), v}))) return false;
  switch (v.type()) {
    case Value::Type::kArray: {
      auto items = v.items();
      for (size_t i = 0; i < items.size(); ++i) {
        path.push_back(Value::Int(static_cast<int64_t>(i)));
        bool go = WalkNode(items[i], path, yield);
        path.pop_back();
        if (!go) return false;
      }
      return true;
    }
    case Value::Type::kSet:
      for (const Value& m : v.items()) {
        path.push_back(m);
        bool go = WalkNode(m, path, yield);
        path.pop_back();
        if (!go) return false;
      }
      return true;
    case Value::Type::kObject:
      for (const auto& [k, e] : v.members()) {
        path.push_back(k);
        bool go = WalkNode(e, path, yield);
        path.pop_back();
        if (!go) return false;
      }
      return true;
    default: return true;
  }
}

bool Walk(BuiltinContext&, Args a, const std::function<bool(const Value&)>& yield) {
  std::vector<Value> path;
  return WalkNode(a[0], path, yield);
}

std::optional<Value> Print(BuiltinContext& ctx, Args a) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out.push_back(' ');
    if (a[i].is_null() && &a[i] == &UndefinedMarker()) {
      out += "<undefined>";
    } else {
      out += a[i].is_string() ? a[i].as_string() : a[i].ToString();
    }
  }
  ctx.Print(out);
  return Value::Bool(true);
}

std::optional<Value> Trace(BuiltinContext&, Args a) {
  StrArg("trace", a, 0);
  return Value::Bool(true);
}

// ---- time ----

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSec;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<Value> NowNs(BuiltinContext& ctx, Args) { return Value::Int(ctx.NowNs()); }

bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int DaysIn(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om)) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, mo, d);
  __int128 ns = (static_cast<__int128>(days) * 86400 + h * 3600 + mi * 60 + se - offset) * kNsPerSec + frac;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<Value> ParseRFC3339Ns(BuiltinContext&, Args a) {
  const std::string& s = StrArg("time.parse_rfc3339_ns", a, 0);
  auto ns = ParseRFC3339(s);
  if (!ns) ThrowBuiltin("time.parse_rfc3339_ns", fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s));
  return Value::Int(*ns);
}

// Nanoseconds from a time operand: a number, or [ns, "timezone"].
int64_t TimeArg(std::string_view fn, Args a, int i) {
  const Value* v = &a[i];
  if (v->is_array()) {
    if (v->items().size() != 2 || !v->items()[0].is_number() || !v->items()[1].is_string()) {
      ThrowType(fn, i + 1, "either number (ns) or [number (ns), string (tz)]", *v);
    }
    const std::string& tz = v->items()[1].as_string();
    if (!tz.empty() && tz != "UTC" && tz != "Local") ThrowBuiltin(fn, fmt::format("unknown time zone {}", tz));
    v = &v->items()[0];
  }
  if (!v->is_number()) ThrowType(fn, i + 1, "either number (ns) or [number (ns), string (tz)]", a[i]);
  if (v->is_int()) return v->as_int();
  double d = v->as_double();
  if (d > 9.2e18 || d < -9.2e18) ThrowBuiltin(fn, "timestamp too big");
  return static_cast<int64_t>(d);
}

std::optional<Value> TimeDate(BuiltinContext&, Args a) {
  int64_t ns = TimeArg("time.date", a, 0);
  int64_t y, m, d;
  CivilFromDays(FloorDiv(ns, kNsPerDay), y, m, d);
  return Value::Array({Value::Int(y), Value::Int(m), Value::Int(d)});
}

std::optional<Value> TimeClock(BuiltinContext&, Args a) {
  int64_t ns = TimeArg("time.clock", a, 0);
  int64_t secs = FloorDiv(ns, kNsPerSec) - FloorDiv(ns, kNsPerDay) * 86400;
  return Value::Array({Value::Int(secs / 3600), Value::Int(secs / 60 % 60), Value::Int(secs % 60)});
}

std::optional<Value> TimeWeekday(BuiltinContext&, Args a) {
  static const char* kDays[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
  int64_t days = FloorDiv(TimeArg("time.weekday", a, 0), kNsPerDay);
  int64_t idx = ((days % 7) + 7) % 7;
  return Value::String(kDays[idx]);
}

std::optional<Value> TimeAddDate(BuiltinContext&, Args a) {
  int64_t ns = IntArg("time.add_date", a, 0);
  int64_t years = IntArg("time.add_date", a, 1);
  int64_t months = IntArg("time.add_date", a, 2);
  int64_t days = IntArg("time.add_date", a, 3);
  int64_t day_index = FloorDiv(ns, kNsPerDay);
  int64_t within = ns - day_index * kNsPerDay;
  int64_t y, m, d;
  CivilFromDays(day_index, y, m, d);
  y += years;
  int64_t mm = m - 1 + months;
  y += FloorDiv(mm, 12);
  mm = mm - FloorDiv(mm, 12) * 12;
  // Go normalises an overflowing day into the next month.
  int64_t nd = DaysFromCivil(y, mm + 1, 1) + (d - 1) + days;
  __int128 out = static_cast<__int128>(nd) * kNsPerDay + within;
  if (out > INT64_MAX || out < INT64_MIN) ThrowBuiltin("time.add_date", "time outside of valid range");
  return Value::Int(static_cast<int64_t>(out));
}

std::optional<Value> ParseDurationNs(BuiltinContext&, Args a) {
  const std::string& s = StrArg("time.parse_duration_ns", a, 0);
  auto fail = [&]() -> std::optional<Value> {
    ThrowBuiltin("time.parse_duration_ns", fmt::format("time: invalid duration \"{}\"", s));
  };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (s.substr(i) == "0") return Value::Int(0);
  if (i >= s.size()) return fail();
  long double total = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return fail();
    long double num = std::strtold(s.substr(start, i - start).c_str(), nullptr);
    size_t us = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string unit = s.substr(us, i - us);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return fail();
    total += num * mult;
  }
  if (total > 9.2e18L) return fail();
  return Value::Int(static_cast<int64_t>(neg ? -total : total));
}

// Go reference-layout parsing for the common elements.
std::optional<int64_t> ParseLayout(std::string_view layout, std::string_view v) {
  int64_t y = 1, mo = 1, d = 1, h = 0, mi = 0, se = 0, frac = 0, off = 0;
  bool pm = false, has_pm = false;
  size_t li = 0, vi = 0;
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  auto starts = [&](std::string_view p) { return layout.substr(li, p.size()) == p; };
  auto num = [&](size_t min, size_t max, int64_t& out) {
    size_t st = vi;
    out = 0;
    while (vi < v.size() && vi - st < max && v[vi] >= '0' && v[vi] <= '9') out = out * 10 + (v[vi++] - '0');
    return vi - st >= min;
  };
  // A fraction after a seconds field is accepted when the layout has none.
  auto seconds_fraction = [&]() {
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
  while (li < layout.size()) {
    if (starts("2006")) {
      if (!num(4, 4, y)) return std::nullopt;
      li += 4;
    } else if (starts("January")) {
      bool ok = false;
      for (int i = 0; i < 12; ++i) {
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
      vi += 3;
      li += 3;
    } else if (starts("MST")) {
      while (vi < v.size() && v[vi] >= 'A' && v[vi] <= 'Z') ++vi;
      li += 3;
    } else if (starts("01")) {
      if (!num(2, 2, mo)) return std::nullopt;
      li += 2;
    } else if (starts("02")) {
      if (!num(2, 2, d)) return std::nullopt;
      li += 2;
    } else if (starts("_2")) {
      if (vi < v.size() && v[vi] == ' ') ++vi;
      if (!num(1, 2, d)) return std::nullopt;
      li += 2;
    } else if (starts("15")) {
      if (!num(2, 2, h)) return std::nullopt;
      li += 2;
    } else if (starts("03")) {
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
      y += y >= 69 ? 1900 : 2000;
      li += 2;
    } else if (starts("PM") || starts("pm")) {
      has_pm = true;
      std::string_view x = v.substr(vi, 2);
      pm = x == "PM" || x == "pm";
      vi += 2;
      li += 2;
    } else if (starts("Z07:00") || starts("-07:00") || starts("Z0700") || starts("-0700") || starts("Z07") || starts("-07")) {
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
        if (lw != 3 && !num(2, 2, om)) return std::nullopt;
        off = sign * (oh * 3600 + om * 60);
      }
      li += lw;
    } else if (starts(".000") || starts(".999") || starts(",000") || starts(",999")) {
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
      if (vi >= v.size() || v[vi] != layout[li]) return std::nullopt;
      ++vi;
      ++li;
    }
  }
  if (vi != v.size()) return std::nullopt;
  if (has_pm) {
    if (h == 12) h = 0;
    if (pm) h += 12;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  __int128 ns = (static_cast<__int128>(DaysFromCivil(y, mo, d)) * 86400 + h * 3600 + mi * 60 + se - off) * kNsPerSec + frac;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<Value> ParseNs(BuiltinContext&, Args a) {
  const std::string& layout = StrArg("time.parse_ns", a, 0);
  const std::string& v = StrArg("time.parse_ns", a, 1);
  auto ns = ParseLayout(layout, v);
  if (!ns) ThrowBuiltin("time.parse_ns", fmt::format("parsing time \"{}\" as \"{}\": cannot parse", v, layout));
  return Value::Int(*ns);
}

std::string FormatRFC3339Nano(int64_t ns) {
  int64_t day = FloorDiv(ns, kNsPerDay);
  int64_t rem = ns - day * kNsPerDay;
  int64_t y, m, d;
  CivilFromDays(day, y, m, d);
  int64_t secs = rem / kNsPerSec, frac = rem % kNsPerSec;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<Value> TimeFormat(BuiltinContext&, Args a) {
  return Value::String(FormatRFC3339Nano(TimeArg("time.format", a, 0)));
}

// ---- crypto ----

std::string Hex(const unsigned char* p, size_t n) {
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
  static const char* kNames[] = {"crypto.md5", "crypto.sha1", "crypto.sha256", "crypto.sha512"};
  const std::string& s = StrArg(kNames[Kind], a, 0);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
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
  HMAC(Digest<Kind>(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(s.data()),
       s.size(), out, &n);
  return Value::String(Hex(out, n));
}

std::optional<Value> HmacEqual(BuiltinContext&, Args a) {
  const std::string& x = StrArg("crypto.hmac.equal", a, 0);
  const std::string& y = StrArg("crypto.hmac.equal", a, 1);
  if (x.size() != y.size()) return Value::Bool(false);
  unsigned char diff = 0;
  for (size_t i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return Value::Bool(diff == 0);
}

// ---- net ----

struct Net {
  int family = 4;  // 4 or 6
  std::array<unsigned char, 16> addr{};
  int prefix = 0;
};

std::optional<Net> ParseIP(const std::string& s) {
  Net n;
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
  if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int prefix = std::stoi(p);
  if (prefix > (n->family == 4 ? 32 : 128)) return std::nullopt;
  n->prefix = prefix;
  return n;
}

bool PrefixContains(const Net& net, const Net& x) {
  if (net.family != x.family || x.prefix < net.prefix) return false;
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
  return Value::Bool(PrefixContains(*n1, *n2) || PrefixContains(*n2, *n1));
}

std::optional<Value> CidrIsValid(BuiltinContext&, Args a) {
  if (!a[0].is_string()) return Value::Bool(false);
  return Value::Bool(ParseCIDR(a[0].as_string()).has_value());
}

std::optional<Value> CidrContainsMatches(BuiltinContext&, Args a) {
  // Collections of CIDRs and of addresses; gives [i, j] pairs that match.
  auto list = [&](int i) {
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
      auto other = x.find('/') != std::string::npos ? ParseCIDR(x) : ParseIP(x);
      if (other && PrefixContains(*net, *other)) out.push_back(Value::Array({ki, kj}));
    }
  }
  return Value::Set(std::move(out));
}

// ---- uuid ----

std::optional<Value> UUIDRFC4122(BuiltinContext& ctx, Args a) {
  const std::string& k = StrArg("uuid.rfc4122", a, 0);
  auto& memo = ctx.Memo();
  std::string key = "uuid.rfc4122:" + k;
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) ThrowBuiltin("uuid.rfc4122", "random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = Hex(b, 16);
  std::string id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  Value v = Value::String(id);
  memo.emplace(key, v);
  return v;
}

// The engine runs embedded: there is no runtime configuration to report.
std::optional<Value> Runtime(BuiltinContext&, Args) { return Value::EmptyObject(); }

// ---- built-ins known but not offered inside the engine ----

std::optional<Value> Unsupported(BuiltinContext& ctx, Args) {
  (void)ctx;
  throw BuiltinError{"eval_builtin_error", "built-in function is not available in this engine"};
}

}  // namespace

void RegisterMisc(BuiltinMap& m) {
  AddRelation(m, "walk", 1, Walk);
  Add(m, "print", -1, Print);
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
  Add(m, "uuid.rfc4122", 1, UUIDRFC4122);
  // Network and runtime access: names known so that capability lists and
  // `with` can refer to them; calling them fails.
  Add(m, "http.send", 1, Unsupported);
  Add(m, "opa.runtime", 0, Runtime);
  Add(m, "net.lookup_ip_addr", 1, Unsupported);
  Add(m, "io.jwt.decode", 1, Unsupported);
  Add(m, "io.jwt.decode_verify", 2, Unsupported);
}

}  // namespace orvik::rego::internal
