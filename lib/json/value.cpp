/*
 * Implements the in-memory JSON value. Object is a vector of members searched linearly, so Set and
 * operator[] look for the name before appending, and FromMembers removes repeats from a batch.
 * Value is a variant whose numbers keep their source text. AsInt64, AsUint64 and AsDouble derive
 * numbers from that text, and FormatDouble produces the text for doubles. Object and array helpers
 * turn a null value into a container on first write, and reads of missing entries return a shared
 * static null.
 */
#include "lib/json/value.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace orvik::json {

// ---- Object ----

Object::Object(std::initializer_list<Member> members) {
  // Going through Set means a name repeated in the list keeps its first position with its last
  // value.
  for (const Member& m : members) Set(m.name, m.value);
}

// The linear scan returns the first match, which is the only one while names stay unique.
const Value* Object::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.name == key) return &m.value;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  for (Member& m : members_) {
    if (m.name == key) return &m.value;
  }
  return nullptr;
}

const Value* Object::FindFold(std::string_view key) const {
  // An exact match wins first, so "Name" is preferred over an earlier "name".
  if (const Value* v = Find(key)) return v;
  // Only ASCII A-Z are folded; every other byte, including UTF-8, must match exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (const Member& m : members_) {
    if (m.name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = lower(m.name[i]) == lower(key[i]);
    if (same) return &m.value;
  }
  return nullptr;
}

Object Object::FromMembers(std::vector<Member> members) {
  Object o;
  // For up to eight members, each one is compared with the kept prefix [0, w); for example, x,y,x
  // ends as x (last value), y with w = 2.
  if (members.size() <= 8) {
    // Few members: comparing each with the ones kept before it is cheapest.
    size_t w = 0;
    for (size_t r = 0; r < members.size(); ++r) {
      size_t k = 0;
      while (k < w && members[k].name != members[r].name) ++k;
      if (k < w) {
        members[k].value = std::move(members[r].value);
      } else {
        // Until the first duplicate w equals r, and the check skips a self-move.
        if (w != r) members[w] = std::move(members[r]);
        ++w;
      }
    }
    members.resize(w);
    o.members_ = std::move(members);
    return o;
  }
  // Larger inputs sort indices by name, and stable_sort keeps equal names in input order.
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].name < members[b].name; });
  std::vector<bool> dropped(members.size(), false);
  bool any = false;
  // Example: a=1, b=2, a=3 sorts to [0,2,1]; the run {0,2} gives members[0] the value 3 and marks
  // index 2 dropped.
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && members[order[j]].name == members[order[i]].name) ++j;
    if (j - i > 1) {
      // order[i] is the first occurrence, order[j - 1] the last.
      members[order[i]].value = std::move(members[order[j - 1]].value);
      for (size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
      any = true;
    }
    i = j;
  }
  // The vector is compacted only when a duplicate was found, and it keeps the original order.
  if (any) {
    size_t w = 0;
    for (size_t r = 0; r < members.size(); ++r) {
      if (dropped[r]) continue;
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
    members.resize(w);
  }
  o.members_ = std::move(members);
  return o;
}

Value& Object::Set(std::string key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return *v;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  // The returned reference points into members_, so a later append that grows the vector
  // invalidates it.
  return members_.back().value;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  members_.push_back(Member{std::string(key), Value()});
  return members_.back().value;
}

// Only the first matching member is removed; later members shift down and keep their order.
bool Object::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->name == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
std::vector<Member>::iterator Object::begin() { return members_.begin(); }
std::vector<Member>::iterator Object::end() { return members_.end(); }

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const Member& m : members_) keys.push_back(m.name);
  return keys;
}

// With unique names, equal size plus every name found with an equal value means the same member
// set.
bool Object::operator==(const Object& o) const {
  if (members_.size() != o.members_.size()) return false;
  for (const Member& m : members_) {
    const Value* other = o.Find(m.name);
    if (!other || !(*other == m.value)) return false;
  }
  return true;
}

// ---- Value ----

Value::Value(int i) : v_(Number{std::to_string(i)}) {}
Value::Value(long i) : v_(Number{std::to_string(i)}) {}
Value::Value(long long i) : v_(Number{std::to_string(i)}) {}
Value::Value(unsigned i) : v_(Number{std::to_string(i)}) {}
Value::Value(unsigned long i) : v_(Number{std::to_string(i)}) {}
Value::Value(unsigned long long i) : v_(Number{std::to_string(i)}) {}
Value::Value(double d) {
  if (auto text = FormatDouble(d)) {
    v_ = Number{std::move(*text)};
  }
  // NaN and infinities become null: JSON cannot hold them.
}

// If the assert is compiled out, std::get throws bad_variant_access on a type mismatch.
bool Value::AsBool() const { assert(IsBool()); return std::get<bool>(v_); }
const std::string& Value::AsString() const { assert(IsString()); return std::get<std::string>(v_); }
std::string& Value::AsString() { assert(IsString()); return std::get<std::string>(v_); }
const Array& Value::AsArray() const { assert(IsArray()); return std::get<Array>(v_); }
Array& Value::AsArray() { assert(IsArray()); return std::get<Array>(v_); }
const Object& Value::AsObject() const { assert(IsObject()); return std::get<Object>(v_); }
Object& Value::AsObject() { assert(IsObject()); return std::get<Object>(v_); }
const std::string& Value::NumberText() const { assert(IsNumber()); return std::get<Number>(v_).text; }

namespace {

// IntegerDigits turns number text into a sign and plain digit string when the
// value is integral (handles fractions of zeros and exponents).
bool IntegerDigits(const std::string& text, bool& negative, std::string& digits) {
  // Example: "1.500e3" gives mant "1500" with exp10 -3 from the fraction, then +3 from the
  // exponent, so digits is "1500". "0.0" pops its trailing zero and gives "0".
  size_t i = 0;
  negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::string mant;
  long exp10 = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) mant.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      mant.push_back(text[i]);
      --exp10;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    long e = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // Exponent digits stop accumulating past 100000, which keeps e from overflowing.
      if (e < 100000) e = e * 10 + (text[i] - '0');
    }
    exp10 += eneg ? -e : e;
  }
  // Trailing characters or no mantissa digits mean the text is not in this number form.
  if (i != text.size() || mant.empty()) return false;
  while (exp10 < 0) {
    if (mant.empty() || mant.back() != '0') {
      // A non-zero fractional digit: not an integer unless all digits are zero.
      if (mant.find_first_not_of('0') == std::string::npos) {
        mant.assign(1, '0');
        exp10 = 0;
        break;
      }
      return false;
    }
    mant.pop_back();
    ++exp10;
  }
  // More than 40 appended zeros is refused, which also bounds the string that append builds.
  if (exp10 > 40) return false;
  mant.append(static_cast<size_t>(exp10), '0');
  size_t nz = mant.find_first_not_of('0');
  // Leading zeros are stripped, and an all-zero mantissa becomes "0".
  digits = nz == std::string::npos ? "0" : mant.substr(nz);
  return true;
}

}  // namespace

// Plain integer text takes the from_chars fast path; otherwise IntegerDigits normalizes it, so
// "1e3" gives 1000 and "2.0" gives 2, while an out-of-range value gives nullopt.
std::optional<int64_t> Value::AsInt64() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& text = NumberText();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && p == text.data() + text.size()) return v;
  bool neg;
  std::string digits;
  if (!IntegerDigits(text, neg, digits)) return std::nullopt;
  // The sign is dropped for zero, so "-0.0" reads as 0.
  std::string signed_digits = (neg && digits != "0" ? "-" : "") + digits;
  auto [p2, ec2] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec2 == std::errc() && p2 == signed_digits.data() + signed_digits.size()) return v;
  return std::nullopt;
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!IsNumber()) return std::nullopt;
  bool neg;
  std::string digits;
  if (!IntegerDigits(NumberText(), neg, digits)) return std::nullopt;
  // Negative zero is accepted as 0, and any other negative value is refused.
  if (neg && digits != "0") return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && p == digits.data() + digits.size()) return v;
  return std::nullopt;
}

std::optional<double> Value::AsDouble() const {
  if (!IsNumber()) return std::nullopt;
  const std::string& text = NumberText();
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // strtod must consume the whole text, or there is no result.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

// The fallback also applies when this value is not an object, since Find then returns nullptr.
std::string Value::GetString(std::string_view key, std::string fallback) const {
  const Value* v = Find(key);
  return v && v->IsString() ? v->AsString() : fallback;
}

// Non-integers such as 1.5 yield nothing, because AsInt64 refuses them.
std::optional<int64_t> Value::GetInt(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->AsInt64() : std::nullopt;
}

std::optional<bool> Value::GetBool(std::string_view key) const {
  const Value* v = Find(key);
  if (v && v->IsBool()) return v->AsBool();
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  return IsObject() ? AsObject().Find(key) : nullptr;
}

Value* Value::Find(std::string_view key) { return IsObject() ? AsObject().Find(key) : nullptr; }

// A null value becomes an empty object here; any other non-object type fails the assert.
Value& Value::operator[](std::string_view key) {
  if (IsNull()) v_ = Object();
  assert(IsObject());
  return AsObject()[key];
}

// At never inserts a member, unlike operator[].
const Value& Value::At(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : Null();
}

void Value::Push(Value v) {
  if (IsNull()) v_ = Array();
  assert(IsArray());
  AsArray().push_back(std::move(v));
}

// A non-array value or an index out of range returns the shared null instead of throwing.
const Value& Value::operator[](size_t i) const {
  if (!IsArray() || i >= AsArray().size()) return Null();
  return AsArray()[i];
}

size_t Value::size() const {
  if (IsArray()) return AsArray().size();
  if (IsObject()) return AsObject().size();
  return 0;
}

bool Value::operator==(const Value& o) const {
  if (type() != o.type()) return false;
  switch (type()) {
    case Type::kNull: return true;
    case Type::kBool: return AsBool() == o.AsBool();
    case Type::kString: return AsString() == o.AsString();
    case Type::kArray: return AsArray() == o.AsArray();
    case Type::kObject: return AsObject() == o.AsObject();
    // Numbers compare by identical text, then as int64, then as double: "1e3" equals "1000"
    // through int64, and "0.1" equals "1e-1" through double.
    case Type::kNumber: {
      if (NumberText() == o.NumberText()) return true;
      auto a = AsInt64(), b = o.AsInt64();
      if (a && b) return *a == *b;
      auto x = AsDouble(), y = o.AsDouble();
      return x && y && *x == *y;
    }
  }
  return false;
}

const Value& Value::Null() {
  // The function-local static is built once, on the first call.
  static const Value null;
  return null;
}

std::optional<std::string> FormatDouble(double d) {
  if (std::isnan(d) || std::isinf(d)) return std::nullopt;
  // Zero is handled before formatting so that negative zero keeps its sign as "-0".
  if (d == 0) return std::signbit(d) ? std::string("-0") : std::string("0");
  char buf[64];
  double a = std::fabs(d);
  // Scientific to_chars without a precision gives the shortest digits that read back exactly; the
  // code below moves the decimal point into place.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (a >= 1e-6 && a < 1e21) {
    // Shortest digits placed in plain notation: 1.2345678901234567e+19 is
    // written 12345678901234567000, not with the double's exact tail.
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant) {
      if (c != '.') digits.push_back(c);
    }
    std::string out;
    // Example: 1.5e-3 gives digits "15" with point -2, so "0.0015"; 1.2345e+02 gives point 3, so
    // "123.45"; 1e+05 gives "1" padded to "100000".
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return neg ? "-" + out : out;
  }
  // Exponent without leading zeros: "1e+21", "1e-7".
  size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "e" + sign + exp;
  }
  return s;
}

}  // namespace orvik::json
