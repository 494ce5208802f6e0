/*
 * Exact decimal arithmetic on Decimal values, which hold a sign, an ASCII digit string and a
 * power-of-ten exponent (value = digits × 10^exp), plus conversions to and from text, integers and
 * doubles. Every result goes through Normalize, so digits never start or end with '0' and zero is
 * the empty string with exp 0 and neg false. CompareDecimal, DecimalText and CompareMag rely on
 * that form. Sums line both operands up on the smaller exponent and work digit by digit on the
 * strings.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/rego/internal/number.h"

namespace orvik::rego::internal {

void Decimal::Normalize() {
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // Trailing zeros move into the exponent: "1200" with exp -1 becomes "12" with exp 1, both
  // meaning 120.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  if (digits.empty()) {
    neg = false;
    exp = 0;
  }
}

std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    d.neg = s[i] == '-';
    ++i;
  }
  size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') d.digits.push_back(s[i++]);
  size_t int_len = i - int_start;
  size_t frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      d.digits.push_back(s[i++]);
      ++frac_len;
    }
  }
  // At least one digit is needed before or after the point, so "5." and ".5" parse but "." and "-"
  // do not.
  if (int_len + frac_len == 0) return std::nullopt;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    size_t es = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the cap are still consumed but no longer added, so e cannot overflow on an
      // absurdly long exponent.
      if (e < 1'000'000'000'000LL) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (i == es) return std::nullopt;
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  // Example: "12.50e3" gives digits "1250" and frac_len 2, so exp is 3-2=1; Normalize turns that
  // into "125" with exp 2, i.e. 12500.
  d.exp = e - static_cast<int64_t>(frac_len);
  d.Normalize();
  return d;
}

Decimal DecimalFromInt(int64_t v) {
  Decimal d;
  d.neg = v < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN representable.
  uint64_t u = d.neg ? (0 - static_cast<uint64_t>(v)) : static_cast<uint64_t>(v);
  d.digits = std::to_string(u);
  d.Normalize();
  return d;
}

std::string FormatDouble(double v) {
  if (v == 0) return "0";
  // Whole numbers below 1e21 in magnitude print as plain digits; others get to_chars' shortest
  // round-trip form. -0 also prints "0".
  if (std::nearbyint(v) == v && std::fabs(v) < 1e21) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

Decimal DecimalFromDouble(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  auto d = ParseDecimal(std::string_view(buf, r.ptr - buf));
  // Text that ParseDecimal rejects, such as to_chars' output for infinity or NaN, yields zero.
  return d ? *d : Decimal{};
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.is_zero() && b.is_zero()) return 0;
  int sa = a.is_zero() ? 0 : (a.neg ? -1 : 1);
  int sb = b.is_zero() ? 0 : (b.neg ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes by the position of the
  // leading digit, then digit by digit.
  int64_t ma = static_cast<int64_t>(a.digits.size()) + a.exp;
  int64_t mb = static_cast<int64_t>(b.digits.size()) + b.exp;
  int mag = 0;
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    size_t n = std::max(a.digits.size(), b.digits.size());
    for (size_t i = 0; i < n && mag == 0; ++i) {
      char ca = i < a.digits.size() ? a.digits[i] : '0';
      char cb = i < b.digits.size() ? b.digits[i] : '0';
      if (ca != cb) mag = ca < cb ? -1 : 1;
    }
  }
  // For negatives the larger magnitude is the smaller number.
  return sa > 0 ? mag : -mag;
}

std::string DecimalText(const Decimal& d) {
  if (d.is_zero()) return "0";
  std::string out = d.neg ? "-" : "";
  int64_t n = static_cast<int64_t>(d.digits.size());
  // Exponents 0 to 40 are written out: "12" with exp 3 gives 12000.
  if (d.exp >= 0 && d.exp <= 40) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp), '0');
  } else if (d.exp < 0 && -d.exp < n) {
    out += d.digits.substr(0, n + d.exp);
    out += '.';
    out += d.digits.substr(n + d.exp);
  } else if (d.exp < 0 && n - d.exp <= 40 + n) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - n), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    int64_t e = d.exp + n - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

namespace {

// Digits of d scaled to the exponent e (e <= d.exp).
std::string ScaledDigits(const Decimal& d, int64_t e) {
  if (d.is_zero()) return "0";
  return d.digits + std::string(static_cast<size_t>(d.exp - e), '0');
}

int CompareMag(const std::string& a, const std::string& b) {
  // Operands have no leading zeros, so a longer string is larger and equal lengths compare
  // lexically.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string AddMag(const std::string& a, const std::string& b) {
  std::string r;
  int carry = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int x = carry;
    if (i < a.size()) x += a[a.size() - 1 - i] - '0';
    if (i < b.size()) x += b[b.size() - 1 - i] - '0';
    r.push_back(static_cast<char>('0' + x % 10));
    carry = x / 10;
  }
  std::reverse(r.begin(), r.end());
  return r;
}

// a >= b in magnitude.
std::string SubMag(const std::string& a, const std::string& b) {
  // The result may start with zeros; FromMag's Normalize strips them.
  std::string r;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int x = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) x -= b[b.size() - 1 - i] - '0';
    borrow = x < 0;
    if (x < 0) x += 10;
    r.push_back(static_cast<char>('0' + x));
  }
  std::reverse(r.begin(), r.end());
  return r;
}

Decimal FromMag(bool neg, std::string mag, int64_t exp) {
  Decimal d;
  d.neg = neg;
  d.digits = std::move(mag);
  d.exp = exp;
  d.Normalize();
  return d;
}

}  // namespace

Decimal AddDecimal(const Decimal& a, const Decimal& b) {
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  // Example: 1.5 ("15", -1) + 2 ("2", 0) aligns to exp -1 as "15" + "20" = "35", i.e. 3.5.
  int64_t e = std::min(a.exp, b.exp);
  std::string ma = ScaledDigits(a, e), mb = ScaledDigits(b, e);
  if (a.neg == b.neg) return FromMag(a.neg, AddMag(ma, mb), e);
  int c = CompareMag(ma, mb);
  if (c == 0) return Decimal{};
  return c > 0 ? FromMag(a.neg, SubMag(ma, mb), e) : FromMag(b.neg, SubMag(mb, ma), e);
}

Decimal SubDecimal(const Decimal& a, const Decimal& b) {
  Decimal nb = b;
  // Zero stays unsigned so the normal form holds.
  if (!nb.is_zero()) nb.neg = !nb.neg;
  return AddDecimal(a, nb);
}

Decimal MulDecimal(const Decimal& a, const Decimal& b) {
  if (a.is_zero() || b.is_zero()) return Decimal{};
  // A product of n- and m-digit numbers has at most n+m digits; column sums land right-aligned in
  // acc.
  std::vector<int> acc(a.digits.size() + b.digits.size(), 0);
  for (size_t i = 0; i < a.digits.size(); ++i) {
    for (size_t j = 0; j < b.digits.size(); ++j) {
      acc[i + j + 1] += (a.digits[i] - '0') * (b.digits[j] - '0');
    }
  }
  // Carries run right to left into acc[0]; a zero left there is removed by Normalize.
  for (size_t k = acc.size() - 1; k > 0; --k) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  Decimal d;
  d.neg = a.neg != b.neg;
  for (int x : acc) d.digits.push_back(static_cast<char>('0' + x));
  d.exp = a.exp + b.exp;
  d.Normalize();
  return d;
}

}  // namespace orvik::rego::internal
