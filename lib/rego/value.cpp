#include "lib/rego/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "lib/rego/internal/number.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego {

using internal::Decimal;

namespace internal {

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void AppendJSONString(std::string& out, std::string_view s, bool html) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else if (html && c == 0xE2 && i + 2 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendJSON(std::string& out, const Value& v, bool html) {
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; return;
    case Value::Type::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Type::kNumber: out += v.NumberText(); return;
    case Value::Type::kString: AppendJSONString(out, v.as_string(), html); return;
    case Value::Type::kArray:
    case Value::Type::kSet: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e, html);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        if (k.is_string()) {
          AppendJSONString(out, k.as_string(), html);
        } else {
          std::string kt;
          AppendJSON(kt, k, html);
          AppendJSONString(out, kt, html);
        }
        out.push_back(':');
        AppendJSON(out, e, html);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace internal

Value ValueAccess::SortedSet(std::vector<Value> members) {
  auto* n = new ArrayNode;
  n->items = std::move(members);
  Value v;
  v.type_ = Value::Type::kSet;
  v.node_ = n;
  return v;
}

Value ValueAccess::SortedObject(std::vector<std::pair<Value, Value>> members) {
  auto* n = new ObjectNode;
  n->members = std::move(members);
  Value v;
  v.type_ = Value::Type::kObject;
  v.node_ = n;
  return v;
}

Value ValueAccess::Big(Decimal d) {
  auto* n = new BigNode;
  n->approx = std::strtod(internal::DecimalText(d).c_str(), nullptr);
  n->dec = std::move(d);
  Value v;
  v.type_ = Value::Type::kNumber;
  v.num_ = Value::NumKind::kBig;
  v.node_ = n;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.type_ = Type::kNumber;
  v.num_ = NumKind::kInt;
  v.u_.i = i;
  return v;
}

Value Value::Double(double d) {
  if (!std::isfinite(d)) return Value();
  if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) return Int(static_cast<int64_t>(d));
  Value v;
  v.type_ = Type::kNumber;
  v.num_ = NumKind::kDouble;
  v.u_.d = d;
  return v;
}

namespace internal {

Value DecimalToValue(const Decimal& d) {
  if (d.is_integer() && d.digits.size() + static_cast<size_t>(d.exp) <= 18) {
    int64_t x = 0;
    for (char c : d.digits) x = x * 10 + (c - '0');
    for (int64_t i = 0; i < d.exp; ++i) x *= 10;
    return Value::Int(d.neg ? -x : x);
  }
  if (d.is_integer()) {
    // Could still fit int64 (19 digits).
    std::string t = DecimalText(d);
    int64_t x = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Value::Int(x);
    return ValueAccess::Big(d);
  }
  // A fraction: a double when the double reads back as exactly this text.
  if (d.digits.size() <= 17) {
    std::string t = DecimalText(d);
    double x = std::strtod(t.c_str(), nullptr);
    if (std::isfinite(x) && x != 0 && CompareDecimal(DecimalFromDouble(x), d) == 0) return Value::Double(x);
  }
  return ValueAccess::Big(d);
}

Decimal ValueToDecimal(const Value& v) {
  if (const BigNode* b = ValueAccess::big(v)) return b->dec;
  if (v.is_int()) return DecimalFromInt(v.as_int());
  return DecimalFromDouble(v.as_double());
}

}  // namespace internal

base::Result<Value> Value::NumberFromText(std::string_view text) {
  if (!text.empty() && text.size() <= 18 && text.find_first_not_of("-0123456789") == std::string_view::npos) {
    int64_t x = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Int(x);
  }
  auto d = internal::ParseDecimal(text);
  if (!d) return base::Errorf("invalid number {}", text);
  return internal::DecimalToValue(*d);
}

Value Value::String(std::string s) {
  auto* n = new StringNode;
  n->code_points = internal::CountCodePoints(s);
  n->s = std::move(s);
  Value v;
  v.type_ = Type::kString;
  v.node_ = n;
  return v;
}

Value Value::Array(std::vector<Value> items) {
  auto* n = new ArrayNode;
  n->items = std::move(items);
  Value v;
  v.type_ = Type::kArray;
  v.node_ = n;
  return v;
}

Value Value::Set(std::vector<Value> members) {
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return ValueAccess::SortedSet(std::move(members));
}

Value Value::Object(std::vector<std::pair<Value, Value>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of equal keys.
  std::vector<std::pair<Value, Value>> out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  return ValueAccess::SortedObject(std::move(out));
}

const Value& Value::EmptyObject() {
  static const Value v = ValueAccess::SortedObject({});
  return v;
}
const Value& Value::EmptyArray() {
  static const Value v = Array({});
  return v;
}
const Value& Value::EmptySet() {
  static const Value v = ValueAccess::SortedSet({});
  return v;
}

const std::string& Value::as_string() const {
  static const std::string kEmpty;
  if (type_ != Type::kString) return kEmpty;
  return static_cast<const StringNode*>(node_)->s;
}

bool Value::is_integer() const {
  if (type_ != Type::kNumber) return false;
  if (num_ == NumKind::kInt) return true;
  if (num_ == NumKind::kDouble) return std::nearbyint(u_.d) == u_.d;
  return static_cast<const BigNode*>(node_)->dec.is_integer();
}

double Value::as_double() const {
  if (type_ != Type::kNumber) return 0;
  if (num_ == NumKind::kInt) return static_cast<double>(u_.i);
  if (num_ == NumKind::kDouble) return u_.d;
  return static_cast<const BigNode*>(node_)->approx;
}

std::string Value::NumberText() const {
  if (num_ == NumKind::kInt) return std::to_string(u_.i);
  if (num_ == NumKind::kDouble) return internal::FormatDouble(u_.d);
  return internal::DecimalText(static_cast<const BigNode*>(node_)->dec);
}

std::span<const Value> Value::items() const {
  if (type_ != Type::kArray && type_ != Type::kSet) return {};
  return static_cast<const ArrayNode*>(node_)->items;
}

std::span<const std::pair<Value, Value>> Value::members() const {
  if (type_ != Type::kObject) return {};
  return static_cast<const ObjectNode*>(node_)->members;
}

size_t Value::size() const {
  switch (type_) {
    case Type::kString: return static_cast<const StringNode*>(node_)->code_points;
    case Type::kArray:
    case Type::kSet: return static_cast<const ArrayNode*>(node_)->items.size();
    case Type::kObject: return static_cast<const ObjectNode*>(node_)->members.size();
    default: return 0;
  }
}

const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::kObject) return nullptr;
  const auto& m = static_cast<const ObjectNode*>(node_)->members;
  // String keys sort after null, booleans and numbers and before composites.
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const auto& e, std::string_view k) {
    if (e.first.type() != Type::kString) return e.first.type() < Type::kString;
    return std::string_view(e.first.as_string()) < k;
  });
  if (it != m.end() && it->first.is_string() && it->first.as_string() == key) return &it->second;
  return nullptr;
}

const Value* Value::Find(const Value& key) const {
  switch (type_) {
    case Type::kObject: {
      if (key.is_string()) return Find(std::string_view(key.as_string()));
      const auto& m = static_cast<const ObjectNode*>(node_)->members;
      auto it = std::lower_bound(m.begin(), m.end(), key,
                                 [](const auto& e, const Value& k) { return e.first < k; });
      if (it != m.end() && it->first == key) return &it->second;
      return nullptr;
    }
    case Type::kArray: {
      if (!key.is_number() || !key.is_integer()) return nullptr;
      if (!key.is_int() && !ValueAccess::is_double(key)) return nullptr;
      double d = key.as_double();
      const auto& items = static_cast<const ArrayNode*>(node_)->items;
      if (d < 0 || d >= static_cast<double>(items.size())) return nullptr;
      return &items[static_cast<size_t>(d)];
    }
    case Type::kSet: {
      const auto& items = static_cast<const ArrayNode*>(node_)->items;
      auto it = std::lower_bound(items.begin(), items.end(), key);
      if (it != items.end() && *it == key) return &*it;
      return nullptr;
    }
    default: return nullptr;
  }
}

namespace {

int CompareNumbers(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
  }
  bool ab = ValueAccess::big(a) != nullptr, bb = ValueAccess::big(b) != nullptr;
  if (!ab && !bb) {
    if (ValueAccess::is_double(a) && ValueAccess::is_double(b)) {
      double x = a.as_double(), y = b.as_double();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // One int, one double: the double is not integral, so converting the
    // int to long double keeps the order right except beyond 2^64.
    long double x = a.is_int() ? static_cast<long double>(a.as_int()) : a.as_double();
    long double y = b.is_int() ? static_cast<long double>(b.as_int()) : b.as_double();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return internal::CompareDecimal(internal::ValueToDecimal(a), internal::ValueToDecimal(b));
}

}  // namespace

int Value::Compare(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return a.type_ < b.type_ ? -1 : 1;
  switch (a.type_) {
    case Type::kNull: return 0;
    case Type::kBool: return a.b_ == b.b_ ? 0 : (a.b_ ? 1 : -1);
    case Type::kNumber: return CompareNumbers(a, b);
    case Type::kString: {
      if (a.node_ == b.node_) return 0;
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Type::kArray:
    case Type::kSet: {
      if (a.node_ == b.node_) return 0;
      auto x = a.items(), y = b.items();
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        int c = Compare(x[i], y[i]);
        if (c) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case Type::kObject: {
      if (a.node_ == b.node_) return 0;
      auto x = a.members(), y = b.members();
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        int c = Compare(x[i].first, y[i].first);
        if (c) return c;
        c = Compare(x[i].second, y[i].second);
        if (c) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
  }
  return 0;
}

std::string Value::ToJSON() const {
  std::string out;
  internal::AppendJSON(out, *this);
  return out;
}

namespace {

void AppendTerm(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out += ", ";
        first = false;
        AppendTerm(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::kSet: {
      if (v.items().empty()) {
        out += "set()";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out += ", ";
        first = false;
        AppendTerm(out, e);
      }
      out.push_back('}');
      return;
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        if (!first) out += ", ";
        first = false;
        AppendTerm(out, k);
        out += ": ";
        AppendTerm(out, e);
      }
      out.push_back('}');
      return;
    }
    default: internal::AppendJSON(out, v); return;
  }
}

// Builds values from parser events so that number texts stay exact.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Value()); }
  bool boolean(bool b) override { return Add(Value::Bool(b)); }
  bool number_integer(number_integer_t v) override { return Add(Value::Int(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(INT64_MAX)) return Add(Value::Int(static_cast<int64_t>(v)));
    return Add(*Value::NumberFromText(std::to_string(v)));
  }
  bool number_float(number_float_t, const string_t& s) override {
    auto v = Value::NumberFromText(s);
    if (!v) return false;
    return Add(std::move(*v));
  }
  bool string(string_t& s) override { return Add(Value::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return TooDeep();
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Add(Value::Object(std::move(f.members)));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return TooDeep();
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Add(Value::Array(std::move(f.items)));
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    (void)pos;
    return false;
  }

  Value result;
  std::string error_;

  // Values are walked recursively (comparison, output, release), so the
  // depth of accepted documents is bounded.
  static constexpr size_t kMaxDepth = 1000;

 private:
  bool TooDeep() {
    error_ = "document nested too deeply";
    return false;
  }
  struct Frame {
    bool object;
    std::string key;
    std::vector<Value> items;
    std::vector<std::pair<Value, Value>> members;
  };
  bool Add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().object) {
      stack_.back().members.emplace_back(Value::String(std::move(stack_.back().key)), std::move(v));
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }
  std::vector<Frame> stack_;
};

}  // namespace

std::string Value::ToString() const {
  std::string out;
  AppendTerm(out, *this);
  return out;
}

base::Result<Value> Value::FromJSON(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return base::Errorf("invalid JSON: {}", e.what());
  }
  if (!ok) {
    if (b.error_.empty()) return base::New("invalid JSON");
    return base::Errorf("invalid JSON: {}", b.error_);
  }
  return b.result;
}

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kSet: return "set";
    case Type::kObject: return "object";
  }
  return "null";
}

}  // namespace orvik::rego
