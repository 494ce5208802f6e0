// Operators, numbers, aggregates, types, arrays, sets and objects.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/number.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

[[noreturn]] void ThrowType(std::string_view fn, int operand, std::string_view want, const Value& got) {
  throw BuiltinError{"eval_type_error",
                     fmt::format("{}: operand {} must be {} but got {}", fn, operand, want, got.TypeName())};
}

[[noreturn]] void ThrowBuiltin(std::string_view fn, std::string_view msg) {
  throw BuiltinError{"eval_builtin_error", fmt::format("{}: {}", fn, msg)};
}

void StrArgFailed(std::string_view fn, Args a, int i) { ThrowType(fn, i + 1, "string", a[i]); }
const Value& NumArg(std::string_view fn, Args a, int i) {
  if (!a[i].is_number()) ThrowType(fn, i + 1, "number", a[i]);
  return a[i];
}
int64_t IntArg(std::string_view fn, Args a, int i) {
  const Value& v = NumArg(fn, a, i);
  if (!v.is_int()) {
    if (!v.is_integer()) {
      throw BuiltinError{"eval_type_error",
                         fmt::format("{}: operand {} must be integer number but got floating-point number", fn, i + 1)};
    }
    ThrowBuiltin(fn, fmt::format("operand {} is too large", i + 1));
  }
  return v.as_int();
}
const Value& ArrArg(std::string_view fn, Args a, int i) {
  if (!a[i].is_array()) ThrowType(fn, i + 1, "array", a[i]);
  return a[i];
}
const Value& ObjArg(std::string_view fn, Args a, int i) {
  if (!a[i].is_object()) ThrowType(fn, i + 1, "object", a[i]);
  return a[i];
}
const Value& SetArg(std::string_view fn, Args a, int i) {
  if (!a[i].is_set()) ThrowType(fn, i + 1, "set", a[i]);
  return a[i];
}

namespace {

bool IsBigOrLarge(const Value& v) { return ValueAccess::big(v) != nullptr; }

// Exact sums of numbers whose exponents lie far apart would need that many
// digits; beyond this spread the sum is computed in floating point.
bool ExactSumFeasible(const Value& a, const Value& b) {
  Decimal x = ValueToDecimal(a), y = ValueToDecimal(b);
  if (x.is_zero() || y.is_zero()) return true;
  int64_t hi = std::max(x.exp + static_cast<int64_t>(x.digits.size()), y.exp + static_cast<int64_t>(y.digits.size()));
  int64_t lo = std::min(x.exp, y.exp);
  return hi - lo < 4096;
}

// Fractions combine as the decimals they are written as, so 0.1 + 0.2 is
// 0.3 as in arbitrary-precision arithmetic. A result that needs more digits
// than a double keeps is left to floating point.
Decimal Written(const Value& v) {
  if (v.is_int()) return DecimalFromInt(v.as_int());
  auto d = ParseDecimal(FormatDouble(v.as_double()));
  return d ? *d : ValueToDecimal(v);
}

std::optional<Value> Short(const Decimal& d) {
  if (d.digits.size() > 17) return std::nullopt;
  return DecimalToValue(d);
}

}  // namespace

Value NumAdd(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (!__builtin_add_overflow(a.as_int(), b.as_int(), &r)) return Value::Int(r);
  }
  if ((a.is_integer() && b.is_integer()) || IsBigOrLarge(a) || IsBigOrLarge(b)) {
    if (ExactSumFeasible(a, b)) return DecimalToValue(AddDecimal(ValueToDecimal(a), ValueToDecimal(b)));
    // The smaller operand lies thousands of digits below the larger one.
    Decimal x = ValueToDecimal(a), y = ValueToDecimal(b);
    x.neg = y.neg = false;
    return CompareDecimal(x, y) >= 0 ? a : b;
  }
  if (auto v = Short(AddDecimal(Written(a), Written(b)))) return *v;
  return Value::Double(a.as_double() + b.as_double());
}

Value NumMul(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (!__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return Value::Int(r);
  }
  if ((a.is_integer() && b.is_integer()) || IsBigOrLarge(a) || IsBigOrLarge(b)) {
    return DecimalToValue(MulDecimal(ValueToDecimal(a), ValueToDecimal(b)));
  }
  if (auto v = Short(MulDecimal(Written(a), Written(b)))) return *v;
  return Value::Double(a.as_double() * b.as_double());
}

namespace {

Value NumNeg(const Value& a) {
  if (a.is_int() && a.as_int() != INT64_MIN) return Value::Int(-a.as_int());
  Decimal d = ValueToDecimal(a);
  if (!d.is_zero()) d.neg = !d.neg;
  return DecimalToValue(d);
}

std::optional<Value> Plus(BuiltinContext&, Args a) {
  const Value& x = NumArg("plus", a, 0);
  return NumAdd(x, NumArg("plus", a, 1));
}

std::vector<Value> SetDiff(const Value& x, const Value& y) {
  std::vector<Value> out;
  for (const Value& m : x.items()) {
    if (!y.Find(m)) out.push_back(m);
  }
  return out;
}

std::optional<Value> Minus(BuiltinContext&, Args a) {
  if (a[0].is_set() && a[1].is_set()) return ValueAccess::SortedSet(SetDiff(a[0], a[1]));
  if (a[0].is_set()) ThrowType("minus", 2, "set", a[1]);
  if (!a[0].is_number()) ThrowType("minus", 1, "one of {number, set}", a[0]);
  return NumAdd(a[0], NumNeg(NumArg("minus", a, 1)));
}

std::optional<Value> Mul(BuiltinContext&, Args a) {
  const Value& x = NumArg("mul", a, 0);
  return NumMul(x, NumArg("mul", a, 1));
}

std::optional<Value> Div(BuiltinContext&, Args a) {
  const Value& x = NumArg("div", a, 0);
  const Value& y = NumArg("div", a, 1);
  if (y.as_double() == 0 && ValueToDecimal(y).is_zero()) ThrowBuiltin("div", "divide by zero");
  if (x.is_int() && y.is_int() && y.as_int() != 0 && x.as_int() % y.as_int() == 0 &&
      !(x.as_int() == INT64_MIN && y.as_int() == -1)) {
    return Value::Int(x.as_int() / y.as_int());
  }
  return Value::Double(static_cast<double>(static_cast<long double>(x.as_double()) / y.as_double()));
}

std::optional<Value> Rem(BuiltinContext&, Args a) {
  const Value& x = NumArg("rem", a, 0);
  const Value& y = NumArg("rem", a, 1);
  if (!x.is_integer() || !y.is_integer()) ThrowBuiltin("rem", "modulo on floating-point number");
  if (ValueToDecimal(y).is_zero()) ThrowBuiltin("rem", "modulo by zero");
  if (x.is_int() && y.is_int()) {
    if (y.as_int() == -1) return Value::Int(0);
    return Value::Int(x.as_int() % y.as_int());
  }
  return Value::Double(std::fmod(x.as_double(), y.as_double()));
}

std::optional<Value> And(BuiltinContext&, Args a) {
  const Value& x = SetArg("and", a, 0);
  const Value& y = SetArg("and", a, 1);
  std::vector<Value> out;
  for (const Value& m : x.items()) {
    if (y.Find(m)) out.push_back(m);
  }
  return ValueAccess::SortedSet(std::move(out));
}

std::optional<Value> Or(BuiltinContext&, Args a) {
  const Value& x = SetArg("or", a, 0);
  const Value& y = SetArg("or", a, 1);
  std::vector<Value> out(x.items().begin(), x.items().end());
  out.insert(out.end(), y.items().begin(), y.items().end());
  return Value::Set(std::move(out));
}

template <int Op>
std::optional<Value> Cmp(BuiltinContext&, Args a) {
  int c = Value::Compare(a[0], a[1]);
  bool r = Op == 0 ? c == 0 : Op == 1 ? c != 0 : Op == 2 ? c < 0 : Op == 3 ? c <= 0 : Op == 4 ? c > 0 : c >= 0;
  return Value::Bool(r);
}

std::optional<Value> Member2(BuiltinContext&, Args a) {
  const Value& coll = a[1];
  switch (coll.type()) {
    case Value::Type::kSet: return Value::Bool(coll.Find(a[0]) != nullptr);
    case Value::Type::kArray:
      for (const Value& v : coll.items()) {
        if (v == a[0]) return Value::Bool(true);
      }
      return Value::Bool(false);
    case Value::Type::kObject:
      for (const auto& [k, v] : coll.members()) {
        if (v == a[0]) return Value::Bool(true);
      }
      return Value::Bool(false);
    default: return Value::Bool(false);
  }
}

std::optional<Value> Member3(BuiltinContext&, Args a) {
  const Value& coll = a[2];
  if (coll.is_set()) return Value::Bool(a[0] == a[1] && coll.Find(a[0]));
  const Value* v = coll.Find(a[0]);
  return Value::Bool(v && *v == a[1]);
}

std::optional<Value> Abs(BuiltinContext&, Args a) {
  const Value& x = NumArg("abs", a, 0);
  Decimal d = ValueToDecimal(x);
  if (!d.neg) return x;
  return NumNeg(x);
}

template <int Mode>  // 0 round, 1 ceil, 2 floor
std::optional<Value> Rounding(BuiltinContext&, Args a) {
  static const char* kNames[] = {"round", "ceil", "floor"};
  const Value& x = NumArg(kNames[Mode], a, 0);
  if (x.is_integer()) return x;
  double d = x.as_double();
  double r = Mode == 0 ? std::round(d) : Mode == 1 ? std::ceil(d) : std::floor(d);
  return Value::Double(r);
}

// Ranges are materialised; a bound keeps one call from taking the memory
// of the whole process.
constexpr int64_t kMaxRange = 10'000'000;

std::optional<Value> NumbersRange(BuiltinContext&, Args a) {
  int64_t x = IntArg("numbers.range", a, 0);
  int64_t y = IntArg("numbers.range", a, 1);
  if ((x > y ? static_cast<__int128>(x) - y : static_cast<__int128>(y) - x) >= kMaxRange) {
    ThrowBuiltin("numbers.range", "range too large");
  }
  std::vector<Value> out;
  if (x <= y) {
    for (int64_t i = x; i <= y; ++i) out.push_back(Value::Int(i));
  } else {
    for (int64_t i = x; i >= y; --i) out.push_back(Value::Int(i));
  }
  return Value::Array(std::move(out));
}

std::optional<Value> NumbersRangeStep(BuiltinContext&, Args a) {
  int64_t x = IntArg("numbers.range_step", a, 0);
  int64_t y = IntArg("numbers.range_step", a, 1);
  int64_t s = IntArg("numbers.range_step", a, 2);
  if (s <= 0) ThrowBuiltin("numbers.range_step", "step must be a positive integer");
  if ((x > y ? static_cast<__int128>(x) - y : static_cast<__int128>(y) - x) / s >= kMaxRange) {
    ThrowBuiltin("numbers.range_step", "range too large");
  }
  std::vector<Value> out;
  if (x <= y) {
    for (int64_t i = x; i <= y; i += s) out.push_back(Value::Int(i));
  } else {
    for (int64_t i = x; i >= y; i -= s) out.push_back(Value::Int(i));
  }
  return Value::Array(std::move(out));
}

std::optional<Value> Count(BuiltinContext&, Args a) {
  switch (a[0].type()) {
    case Value::Type::kString:
    case Value::Type::kArray:
    case Value::Type::kSet:
    case Value::Type::kObject: return Value::Int(static_cast<int64_t>(a[0].size()));
    default: ThrowType("count", 1, "one of {array, object, set, string}", a[0]);
  }
}

std::span<const Value> Collection(std::string_view fn, Args a, int i) {
  if (!a[i].is_array() && !a[i].is_set()) ThrowType(fn, i + 1, "one of {array, set}", a[i]);
  return a[i].items();
}

std::optional<Value> Sum(BuiltinContext&, Args a) {
  Value acc = Value::Int(0);
  for (const Value& v : Collection("sum", a, 0)) {
    if (!v.is_number()) ThrowType("sum", 1, "array of numbers or set of numbers", a[0]);
    acc = NumAdd(acc, v);
  }
  return acc;
}

std::optional<Value> Product(BuiltinContext&, Args a) {
  Value acc = Value::Int(1);
  for (const Value& v : Collection("product", a, 0)) {
    if (!v.is_number()) ThrowType("product", 1, "array of numbers or set of numbers", a[0]);
    acc = NumMul(acc, v);
  }
  return acc;
}

std::optional<Value> Max(BuiltinContext&, Args a) {
  auto items = Collection("max", a, 0);
  if (items.empty()) return std::nullopt;
  return *std::max_element(items.begin(), items.end());
}

std::optional<Value> Min(BuiltinContext&, Args a) {
  auto items = Collection("min", a, 0);
  if (items.empty()) return std::nullopt;
  return *std::min_element(items.begin(), items.end());
}

std::optional<Value> Sort(BuiltinContext&, Args a) {
  auto items = Collection("sort", a, 0);
  std::vector<Value> out(items.begin(), items.end());
  std::stable_sort(out.begin(), out.end());
  return Value::Array(std::move(out));
}

std::optional<Value> AnyFn(BuiltinContext&, Args a) {
  for (const Value& v : Collection("any", a, 0)) {
    if (v.is_bool() && v.as_bool()) return Value::Bool(true);
  }
  return Value::Bool(false);
}

std::optional<Value> AllFn(BuiltinContext&, Args a) {
  for (const Value& v : Collection("all", a, 0)) {
    if (!v.is_bool() || !v.as_bool()) return Value::Bool(false);
  }
  return Value::Bool(true);
}

template <Value::Type T>
std::optional<Value> IsType(BuiltinContext&, Args a) {
  return Value::Bool(a[0].type() == T);
}

std::optional<Value> TypeName(BuiltinContext&, Args a) { return Value::String(std::string(a[0].TypeName())); }

std::optional<Value> ToNumber(BuiltinContext&, Args a) {
  const Value& v = a[0];
  switch (v.type()) {
    case Value::Type::kNull: return Value::Int(0);
    case Value::Type::kBool: return Value::Int(v.as_bool() ? 1 : 0);
    case Value::Type::kNumber: return v;
    case Value::Type::kString: {
      std::string s = v.as_string();
      auto n = Value::NumberFromText(s);
      if (!n) {
        // Go accepts a leading '+', "Inf", "NaN" and similar; Rego numbers
        // cannot hold the latter.
        if (!s.empty() && s[0] == '+') n = Value::NumberFromText(s.substr(1));
        if (!n || s.size() < 2) ThrowBuiltin("to_number", fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", v.ToString()));
      }
      return *n;
    }
    default: ThrowType("to_number", 1, "one of {boolean, null, number, string}", v);
  }
}

// ---- arrays ----

std::optional<Value> ArrayConcat(BuiltinContext&, Args a) {
  const Value& x = ArrArg("array.concat", a, 0);
  const Value& y = ArrArg("array.concat", a, 1);
  std::vector<Value> out(x.items().begin(), x.items().end());
  out.insert(out.end(), y.items().begin(), y.items().end());
  return Value::Array(std::move(out));
}

std::optional<Value> ArraySlice(BuiltinContext&, Args a) {
  const Value& x = ArrArg("array.slice", a, 0);
  int64_t start = IntArg("array.slice", a, 1);
  int64_t stop = IntArg("array.slice", a, 2);
  int64_t n = static_cast<int64_t>(x.items().size());
  start = std::clamp<int64_t>(start, 0, n);
  stop = std::clamp<int64_t>(stop, 0, n);
  if (stop < start) stop = start;
  return Value::Array(std::vector<Value>(x.items().begin() + start, x.items().begin() + stop));
}

std::optional<Value> ArrayReverse(BuiltinContext&, Args a) {
  const Value& x = ArrArg("array.reverse", a, 0);
  std::vector<Value> out(x.items().rbegin(), x.items().rend());
  return Value::Array(std::move(out));
}

// ---- sets ----

std::optional<Value> Intersection(BuiltinContext&, Args a) {
  const Value& s = SetArg("intersection", a, 0);
  if (s.items().empty()) return Value::EmptySet();
  std::vector<Value> acc;
  bool first = true;
  for (const Value& m : s.items()) {
    if (!m.is_set()) ThrowType("intersection", 1, "set of sets", s);
    if (first) {
      acc.assign(m.items().begin(), m.items().end());
      first = false;
      continue;
    }
    std::vector<Value> next;
    for (const Value& x : acc) {
      if (m.Find(x)) next.push_back(x);
    }
    acc = std::move(next);
  }
  return ValueAccess::SortedSet(std::move(acc));
}

std::optional<Value> Union(BuiltinContext&, Args a) {
  const Value& s = SetArg("union", a, 0);
  std::vector<Value> acc;
  for (const Value& m : s.items()) {
    if (!m.is_set()) ThrowType("union", 1, "set of sets", s);
    acc.insert(acc.end(), m.items().begin(), m.items().end());
  }
  return Value::Set(std::move(acc));
}

// ---- objects ----

std::optional<Value> ObjectGet(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("object.get", a, 0);
  const Value& key = a[1];
  if (key.is_array()) {
    const Value* cur = &obj;
    for (const Value& k : key.items()) {
      if (!cur->is_collection()) return a[2];
      cur = cur->Find(k);
      if (!cur) return a[2];
    }
    return *cur;
  }
  const Value* v = obj.Find(key);
  return v ? *v : a[2];
}

std::optional<Value> ObjectKeys(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("object.keys", a, 0);
  std::vector<Value> keys;
  for (const auto& [k, v] : obj.members()) keys.push_back(k);
  return ValueAccess::SortedSet(std::move(keys));
}

Value UnionObjects(const Value& x, const Value& y) {
  std::vector<std::pair<Value, Value>> out;
  for (const auto& [k, v] : x.members()) {
    const Value* o = y.Find(k);
    if (!o) {
      out.emplace_back(k, v);
    } else if (v.is_object() && o->is_object()) {
      out.emplace_back(k, UnionObjects(v, *o));
    } else {
      out.emplace_back(k, *o);
    }
  }
  for (const auto& [k, v] : y.members()) {
    if (!x.Find(k)) out.emplace_back(k, v);
  }
  return Value::Object(std::move(out));
}

std::optional<Value> ObjectUnion(BuiltinContext&, Args a) {
  const Value& x = ObjArg("object.union", a, 0);
  return UnionObjects(x, ObjArg("object.union", a, 1));
}

std::optional<Value> ObjectUnionN(BuiltinContext&, Args a) {
  const Value& arr = ArrArg("object.union_n", a, 0);
  Value acc = Value::EmptyObject();
  for (const Value& o : arr.items()) {
    if (!o.is_object()) ThrowType("object.union_n", 1, "array of objects", arr);
    acc = UnionObjects(acc, o);
  }
  return acc;
}

// Keys given as an array, a set or an object's keys.
std::vector<Value> KeyList(std::string_view fn, Args a, int i) {
  std::vector<Value> keys;
  if (a[i].is_array() || a[i].is_set()) {
    keys.assign(a[i].items().begin(), a[i].items().end());
  } else if (a[i].is_object()) {
    for (const auto& [k, v] : a[i].members()) keys.push_back(k);
  } else {
    ThrowType(fn, i + 1, "one of {array, object, set}", a[i]);
  }
  return keys;
}

std::optional<Value> ObjectRemove(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("object.remove", a, 0);
  Value drop = Value::Set(KeyList("object.remove", a, 1));
  std::vector<std::pair<Value, Value>> out;
  for (const auto& [k, v] : obj.members()) {
    if (!drop.Find(k)) out.emplace_back(k, v);
  }
  return ValueAccess::SortedObject(std::move(out));
}

std::optional<Value> ObjectFilter(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("object.filter", a, 0);
  Value keep = Value::Set(KeyList("object.filter", a, 1));
  std::vector<std::pair<Value, Value>> out;
  for (const auto& [k, v] : obj.members()) {
    if (keep.Find(k)) out.emplace_back(k, v);
  }
  return ValueAccess::SortedObject(std::move(out));
}

bool Subset(const Value& super, const Value& sub) {
  if (super.is_object() && sub.is_object()) {
    for (const auto& [k, v] : sub.members()) {
      const Value* o = super.Find(k);
      if (!o || !Subset(*o, v)) return false;
    }
    return true;
  }
  if (super.is_set() && sub.is_set()) {
    for (const Value& m : sub.items()) {
      if (!super.Find(m)) return false;
    }
    return true;
  }
  if (super.is_array() && sub.is_array()) {
    auto x = super.items(), y = sub.items();
    if (y.empty()) return true;
    for (size_t i = 0; i + y.size() <= x.size(); ++i) {
      if (std::equal(y.begin(), y.end(), x.begin() + static_cast<long>(i))) return true;
    }
    return false;
  }
  if (super.is_array() && sub.is_set()) {
    for (const Value& m : sub.items()) {
      if (std::find(super.items().begin(), super.items().end(), m) == super.items().end()) return false;
    }
    return true;
  }
  return super == sub;
}

std::optional<Value> ObjectSubset(BuiltinContext&, Args a) {
  auto ok = [](const Value& v) { return v.is_object() || v.is_set() || v.is_array(); };
  if (!ok(a[0])) ThrowType("object.subset", 1, "one of {array, object, set}", a[0]);
  if (!ok(a[1])) ThrowType("object.subset", 2, "one of {array, object, set}", a[1]);
  return Value::Bool(Subset(a[0], a[1]));
}

}  // namespace

void RegisterCore(BuiltinMap& m) {
  Add(m, "equal", 2, Cmp<0>);
  Add(m, "neq", 2, Cmp<1>);
  Add(m, "lt", 2, Cmp<2>);
  Add(m, "lte", 2, Cmp<3>);
  Add(m, "gt", 2, Cmp<4>);
  Add(m, "gte", 2, Cmp<5>);
  Add(m, "plus", 2, Plus);
  Add(m, "minus", 2, Minus);
  Add(m, "mul", 2, Mul);
  Add(m, "div", 2, Div);
  Add(m, "rem", 2, Rem);
  Add(m, "and", 2, And);
  Add(m, "or", 2, Or);
  Add(m, "internal.member_2", 2, Member2);
  Add(m, "internal.member_3", 3, Member3);
  Add(m, "abs", 1, Abs);
  Add(m, "round", 1, Rounding<0>);
  Add(m, "ceil", 1, Rounding<1>);
  Add(m, "floor", 1, Rounding<2>);
  Add(m, "numbers.range", 2, NumbersRange);
  Add(m, "numbers.range_step", 3, NumbersRangeStep);
  Add(m, "count", 1, Count);
  Add(m, "sum", 1, Sum);
  Add(m, "product", 1, Product);
  Add(m, "max", 1, Max);
  Add(m, "min", 1, Min);
  Add(m, "sort", 1, Sort);
  Add(m, "any", 1, AnyFn);
  Add(m, "all", 1, AllFn);
  Add(m, "is_null", 1, IsType<Value::Type::kNull>);
  Add(m, "is_boolean", 1, IsType<Value::Type::kBool>);
  Add(m, "is_number", 1, IsType<Value::Type::kNumber>);
  Add(m, "is_string", 1, IsType<Value::Type::kString>);
  Add(m, "is_array", 1, IsType<Value::Type::kArray>);
  Add(m, "is_set", 1, IsType<Value::Type::kSet>);
  Add(m, "is_object", 1, IsType<Value::Type::kObject>);
  Add(m, "type_name", 1, TypeName);
  Add(m, "to_number", 1, ToNumber);
  Add(m, "array.concat", 2, ArrayConcat);
  Add(m, "array.slice", 3, ArraySlice);
  Add(m, "array.reverse", 1, ArrayReverse);
  Add(m, "intersection", 1, Intersection);
  Add(m, "union", 1, Union);
  Add(m, "object.get", 3, ObjectGet);
  Add(m, "object.keys", 1, ObjectKeys);
  Add(m, "object.union", 2, ObjectUnion);
  Add(m, "object.union_n", 1, ObjectUnionN);
  Add(m, "object.remove", 2, ObjectRemove);
  Add(m, "object.filter", 2, ObjectFilter);
  Add(m, "object.subset", 2, ObjectSubset);
}

const Value& UndefinedMarker() {
  static const Value v;
  return v;
}

const std::map<std::string, Builtin, std::less<>>& Builtins() {
  static const BuiltinMap kAll = [] {
    BuiltinMap m;
    RegisterCore(m);
    RegisterStrings(m);
    RegisterRegex(m);
    RegisterEncoding(m);
    RegisterMisc(m);
    RegisterExtra(m);
    RegisterJWT(m);
    RegisterTemplate(m);
    RegisterSchema(m);
    RegisterX509(m);
    RegisterAWS(m);
    RegisterModule(m);
    RegisterGraphQL(m);
    return m;
  }();
  return kAll;
}

}  // namespace orvik::rego::internal
