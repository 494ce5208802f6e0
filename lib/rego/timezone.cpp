/*
 * Loads time zones from compiled TZif zone files and answers which UTC offset and abbreviation
 * apply at a given Unix second. LoadZone checks the name, reads the file, passes the bytes to
 * ParseTZif, and caches the result by name under a mutex. ParseTZif fills a sorted transition
 * table and a list of offset types. For version 2 and later files it also parses the trailing
 * POSIX TZ string with ZoneParser into a Rule. OffsetAt binary-searches the transitions and hands
 * times past the table to that Rule.
 */
#include "lib/rego/internal/timezone.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "lib/rego/internal/civil_time.h"

namespace orvik::rego::internal {

// After the last transition of its table a zone follows a POSIX TZ rule
// ("CET-1CEST,M3.5.0,M10.5.0/3"): a standard offset and, optionally, a
// daylight offset with the dates it starts and ends each year.
struct Zone::Rule {
  // Each date names a day in a given year plus a local time; M reads month, week and day, while J
  // and D read only day.
  struct When {
    char kind = 'M';  // 'M' month.week.day, 'J' 1-365 without Feb 29, 'D' 0-365
    int month = 0, week = 0, day = 0;
    int64_t time = 7200;  // local seconds after midnight
  };
  ZoneOffset std_off, dst_off;
  bool has_dst = false;
  When start, end;

  // Local midnight-relative instant of `w` in year y, as days and seconds.
  static int64_t LocalSeconds(const When& w, int64_t y) {
    int64_t days;
    if (w.kind == 'M') {
      int64_t first = DaysFromCivil(y, w.month, 1);
      // Weekday of the month's first day, 0 for Sunday; the double modulo keeps it non-negative
      // for days before 1970.
      int64_t dow_first = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      // First day of the month that falls on weekday w.day, then w.week-1 weeks on. Week 5 can
      // overshoot a short month, and the loop steps back, so 5 means the last such weekday. For
      // M3.5.0 in 2024: March 1 is a Friday (5), (0-5+7)%7=2 gives day 3, plus 28 gives 31, which
      // fits, so March 31.
      int64_t d = 1 + (w.day - dow_first + 7) % 7 + (w.week - 1) * 7;
      while (d > DaysInMonth(y, w.month)) d -= 7;
      days = first + d - 1;
    } else if (w.kind == 'J') {
      // J days skip Feb 29, so in leap years every day from 60 (March 1) on moves up by one; D
      // days are zero-based and do count Feb 29.
      days = DaysFromCivil(y, 1, 1) + w.day - 1 + (IsLeap(y) && w.day >= 60 ? 1 : 0);
    } else {
      days = DaysFromCivil(y, 1, 1) + w.day;
    }
    return days * 86400 + w.time;
  }

  ZoneOffset At(int64_t t) const {
    if (!has_dst) return std_off;
    int64_t y, m, d;
    // The year is taken from t's date in local standard time.
    CivilFromDays(FloorDivide(t + std_off.utc_offset, 86400), y, m, d);
    // The start date is read in standard time and the end date in daylight time, so each is turned
    // back to UTC with the offset in force just before it.
    int64_t s = LocalSeconds(start, y) - std_off.utc_offset;
    int64_t e = LocalSeconds(end, y) - dst_off.utc_offset;
    // When start is not before end, daylight time wraps the new year, as in the southern
    // hemisphere, and t is in it unless it lies between end and start.
    bool dst = s < e ? (t >= s && t < e) : !(t >= e && t < s);
    return dst ? dst_off : std_off;
  }
};

struct ZoneParser {
  std::string_view in;
  size_t i = 0;

  bool Eof() const { return i >= in.size(); }

  // A <...> name may hold any character but '>'. A plain name is three or more ASCII letters and
  // stops at the first other character.
  std::optional<std::string> Name() {
    if (!Eof() && in[i] == '<') {
      size_t close = in.find('>', i);
      if (close == std::string_view::npos) return std::nullopt;
      std::string n(in.substr(i + 1, close - i - 1));
      i = close + 1;
      return n;
    }
    size_t st = i;
    while (!Eof() && ((in[i] >= 'A' && in[i] <= 'Z') || (in[i] >= 'a' && in[i] <= 'z'))) ++i;
    if (i - st < 3) return std::nullopt;
    return std::string(in.substr(st, i - st));
  }

  // [+-]hh[:mm[:ss]]
  std::optional<int64_t> Clock() {
    // Each part takes at most three digits and hours up to 167 are accepted; the result in seconds
    // carries the sign, so "-1:30" gives -5400.
    int sign = 1;
    if (!Eof() && (in[i] == '+' || in[i] == '-')) sign = in[i++] == '-' ? -1 : 1;
    int64_t parts[3] = {0, 0, 0};
    for (int p = 0; p < 3; ++p) {
      size_t st = i;
      int64_t v = 0;
      while (!Eof() && in[i] >= '0' && in[i] <= '9' && i - st < 3) v = v * 10 + (in[i++] - '0');
      if (i == st) return std::nullopt;
      parts[p] = v;
      if (p < 2 && !Eof() && in[i] == ':') {
        ++i;
        continue;
      }
      break;
    }
    if (parts[0] > 167 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  }

  // Reads at most four digits and no sign, so the result is 0..9999.
  std::optional<int> Int() {
    size_t st = i;
    int v = 0;
    while (!Eof() && in[i] >= '0' && in[i] <= '9' && i - st < 4) v = v * 10 + (in[i++] - '0');
    if (i == st) return std::nullopt;
    return v;
  }

  std::optional<Zone::Rule::When> ParseWhen() {
    Zone::Rule::When w;
    if (Eof()) return std::nullopt;
    if (in[i] == 'M') {
      ++i;
      auto m = Int();
      if (!m || Eof() || in[i++] != '.') return std::nullopt;
      auto wk = Int();
      if (!wk || Eof() || in[i++] != '.') return std::nullopt;
      auto d = Int();
      // No sign is read, so the day is 0..6 (Sunday to Saturday); week 5 stands for the last week
      // of the month.
      if (!d || *m < 1 || *m > 12 || *wk < 1 || *wk > 5 || *d > 6) return std::nullopt;
      w.kind = 'M';
      w.month = *m;
      w.week = *wk;
      w.day = *d;
    } else {
      w.kind = 'D';
      if (in[i] == 'J') {
        w.kind = 'J';
        ++i;
      }
      auto d = Int();
      // J days must be 1..365, D days 0..365.
      if (!d || (w.kind == 'J' && (*d < 1 || *d > 365)) || *d > 365) return std::nullopt;
      w.day = *d;
    }
    // Without a /time part the switch happens at the default 02:00 local.
    if (!Eof() && in[i] == '/') {
      ++i;
      auto t = Clock();
      if (!t) return std::nullopt;
      w.time = *t;
    }
    return w;
  }

  std::shared_ptr<const Zone::Rule> ParseRule() {
    auto r = std::make_shared<Zone::Rule>();
    auto std_name = Name();
    if (!std_name) return nullptr;
    auto std_off = Clock();
    if (!std_off) return nullptr;
    // POSIX offsets count west of Greenwich, so the sign flips: "CET-1" gives +3600.
    r->std_off = {static_cast<int32_t>(-*std_off), *std_name};
    // A rule with no daylight name stays on standard time all year.
    if (Eof()) return r;
    auto dst_name = Name();
    if (!dst_name) return nullptr;
    r->has_dst = true;
    // Daylight time defaults to one hour ahead of standard unless an explicit offset follows its
    // name.
    r->dst_off = {r->std_off.utc_offset + 3600, *dst_name};
    if (!Eof() && in[i] != ',') {
      auto off = Clock();
      if (!off) return nullptr;
      r->dst_off.utc_offset = static_cast<int32_t>(-*off);
    }
    if (Eof()) {
      // No dates given: the United States rules, as POSIX suggests.
      r->start = {'M', 3, 2, 0, 7200};
      r->end = {'M', 11, 1, 0, 7200};
      return r;
    }
    // Both dates must be present and separated by commas, and nothing may follow the end date.
    if (in[i++] != ',') return nullptr;
    auto s = ParseWhen();
    if (!s || Eof() || in[i++] != ',') return nullptr;
    auto e = ParseWhen();
    if (!e || !Eof()) return nullptr;
    r->start = *s;
    r->end = *e;
    return r;
  }
};

namespace {

struct Reader {
  std::string_view d;
  size_t p = 0;
  bool ok = true;
  // Reads n bytes big-endian. A short read clears ok, which never becomes true again, and returns
  // 0 without moving p. Four-byte values are sign-extended from 32 bits.
  int64_t Be(size_t n) {
    if (p + n > d.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d[p + k]);
    p += n;
    if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
};

// Rejects empty names, names over 255 bytes, leading or trailing slashes, empty, "." and ".."
// segments, and any character other than letters, digits and _-+. This keeps the joined path
// inside the zoneinfo directory.
bool SafeZoneName(std::string_view n) {
  if (n.empty() || n.size() > 255 || n.front() == '/' || n.back() == '/') return false;
  size_t seg = 0;
  for (size_t k = 0; k <= n.size(); ++k) {
    if (k == n.size() || n[k] == '/') {
      std::string_view part = n.substr(seg, k - seg);
      if (part.empty() || part == "." || part == "..") return false;
      seg = k + 1;
      continue;
    }
    char c = n[k];
    bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == '+' || c == '.';
    if (!good) return false;
  }
  return true;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Files over 1 MiB are refused, after they have been read.
  if (s.size() > (1 << 20)) return std::nullopt;
  return s;
}

}  // namespace

namespace {

std::shared_ptr<Zone> ParseTZif(std::string_view data, const std::string& name) {
    // 44 bytes is one header: magic, version byte, 15 reserved bytes and six four-byte counts.
    if (data.size() < 44 || data.substr(0, 4) != "TZif") return nullptr;
    char version = data[4];
    Reader r{data};
    auto block = [&](size_t time_size, Zone& z) -> bool {
      // Skips magic, version and reserved bytes; the six counts then follow in the file's order.
      r.p += 20;
      int64_t isutcnt = r.Be(4), isstdcnt = r.Be(4), leapcnt = r.Be(4), timecnt = r.Be(4), typecnt = r.Be(4),
              charcnt = r.Be(4);
      if (!r.ok || timecnt < 0 || typecnt <= 0 || typecnt > 256 || charcnt < 0 || timecnt > 100000) return false;
      z.transitions.resize(static_cast<size_t>(timecnt));
      for (auto& t : z.transitions) t = r.Be(time_size);
      z.transition_types.resize(static_cast<size_t>(timecnt));
      for (auto& t : z.transition_types) t = static_cast<uint8_t>(r.Be(1));
      std::vector<std::pair<int32_t, uint8_t>> infos;
      for (int64_t k = 0; k < typecnt; ++k) {
        int32_t off = static_cast<int32_t>(r.Be(4));
        r.Be(1);  // isdst
        uint8_t idx = static_cast<uint8_t>(r.Be(1));
        infos.emplace_back(off, idx);
      }
      if (!r.ok || r.p + static_cast<size_t>(charcnt) > data.size()) return false;
      std::string_view chars = data.substr(r.p, static_cast<size_t>(charcnt));
      r.p += static_cast<size_t>(charcnt);
      z.types.clear();
      for (auto [off, idx] : infos) {
        std::string ab;
        // The abbreviation runs from its index to the next NUL, or to the end of the text if there
        // is none. An index past the text gives an empty abbreviation.
        if (idx < chars.size()) ab = std::string(chars.substr(idx, chars.find('\0', idx) - idx));
        z.types.push_back({off, ab});
      }
      // Every transition must name an existing type, so OffsetAt can index types without further
      // checks.
      for (uint8_t t : z.transition_types) {
        if (t >= z.types.size()) return false;
      }
      // Skips the leap-second records (a time plus a four-byte correction) and the per-type
      // indicator bytes, none of which are used.
      r.p += static_cast<size_t>(leapcnt) * (time_size + 4) + static_cast<size_t>(isstdcnt + isutcnt);
      return r.p <= data.size();
    };
    auto z = std::make_shared<Zone>();
    z->name = name;
    if (!block(4, *z)) return nullptr;
    // Version 2 and later repeat the data with 64-bit times, and the second block overwrites the
    // first. A newline-enclosed TZ string after it gives the rule for times past the table; an
    // empty or unparsable string leaves rule null.
    if (version >= '2') {
      if (r.p + 44 > data.size() || data.substr(r.p, 4) != "TZif") return nullptr;
      if (!block(8, *z)) return nullptr;
      if (r.p < data.size() && data[r.p] == '\n') {
        size_t end = data.find('\n', r.p + 1);
        if (end != std::string_view::npos && end > r.p + 1) {
          ZoneParser zp{data.substr(r.p + 1, end - r.p - 1)};
          z->rule = zp.ParseRule();
        }
      }
    }
    return z;
}

}  // namespace

ZoneOffset Zone::OffsetAt(int64_t t) const {
  // At or after the last transition the rule decides. Without a rule, the last transition's type
  // stays in force, and a zone with no types reads as UTC.
  if (transitions.empty() || t >= transitions.back()) {
    if (rule) return rule->At(t);
    if (!transitions.empty()) return types[transition_types.back()];
    return types.empty() ? ZoneOffset{0, "UTC"} : types[0];
  }
  if (t < transitions.front()) return types[0];
  // upper_bound finds the first transition after t, so one less is the last transition at or
  // before t: with transitions {100, 200} and t = 150 this gives index 0.
  size_t k = static_cast<size_t>(std::upper_bound(transitions.begin(), transitions.end(), t) - transitions.begin()) - 1;
  return types[transition_types[k]];
}

std::shared_ptr<const Zone> LoadZone(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  // The empty name and UTC share one fixed zone and read no file.
  if (name.empty() || name == "UTC") {
    static const std::shared_ptr<const Zone> utc = [] {
      auto z = std::make_shared<Zone>();
      z->name = "UTC";
      z->types.push_back({0, "UTC"});
      return z;
    }();
    return utc;
  }
  std::string path;
  // Local is read from the system's zone link and cached under the name Local.
  if (name == "Local") {
    path = "/etc/localtime";
  } else {
    if (!SafeZoneName(name)) return nullptr;
    path = "/usr/share/zoneinfo/" + std::string(name);
  }
  {
    // The lock covers only the cache lookup, not the file read, so failed loads are never cached
    // and are tried again on the next call.
    std::lock_guard<std::mutex> l(mu);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
  }
  auto data = ReadFile(path);
  if (!data) return nullptr;
  std::shared_ptr<const Zone> z = ParseTZif(*data, std::string(name));
  if (!z) return nullptr;
  // Two threads may parse the same zone at once. emplace keeps the first entry stored, while each
  // caller still returns its own parse.
  std::lock_guard<std::mutex> l(mu);
  cache.emplace(std::string(name), z);
  return z;
}

}  // namespace orvik::rego::internal
