/*
 * Builds and manipulates the Rego engine's values: null, booleans and numbers are held inline,
 * while strings, arrays, sets, objects and big decimals live in heap nodes. Numbers take one of
 * three kinds (int64, double, big decimal); DecimalToValue picks the narrowest kind that holds the
 * value exactly, and Compare and HashValue treat the kinds by numeric value. Sets and objects are
 * kept sorted by Compare with distinct members, which Find and Compare rely on. Nodes cache a
 * hash, an ASCII flag and a code point count, filled on first use with relaxed atomics. Node
 * memory comes from per-thread free lists of sized blocks, except in sanitizer builds. Values also
 * convert from parsed JSON and print as JSON or as Rego term text.
 */
#include "lib/rego/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include "lib/base/strings.h"
#include "lib/json/json.h"

#include "lib/rego/internal/number.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego {

using internal::Decimal;

namespace internal {

// Counts code points as bytes that are not UTF-8 continuation bytes (10xxxxxx), so "héllo", six
// bytes, gives 5; invalid UTF-8 is counted the same way.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0, i = 0;
  // Runs of ASCII, most text, are counted eight bytes at a time.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // No byte in the word has its high bit set, so all eight bytes are ASCII.
    if (!(w & 0x8080808080808080ull)) {
      n += 8;
      continue;
    }
    for (size_t k = i; k < i + 8; ++k) {
      if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) ++n;
    }
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

// Folds x into h, then multiplies to spread the bits.
uint64_t Mix(uint64_t h, uint64_t x) {
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}

uint64_t HashContents(const Value& v) {
  switch (v.type()) {
    case Value::Type::kString:
      return Mix(3, std::hash<std::string_view>{}(v.as_string()));
    case Value::Type::kArray:
    case Value::Type::kSet: {
      // Each kind starts from its own seed (3 strings, 4 arrays, 5 sets, 6 objects) mixed with its
      // length, so an array and a set with the same items hash differently.
      uint64_t h = Mix(v.is_set() ? 5 : 4, v.items().size());
      for (const Value& e : v.items()) h = Mix(h, HashValue(e));
      return h;
    }
    case Value::Type::kObject: {
      uint64_t h = Mix(6, v.members().size());
      for (const auto& [k, e] : v.members()) h = Mix(Mix(h, HashValue(k)), HashValue(e));
      return h;
    }
    default: return 0;
  }
}

}  // namespace

uint64_t HashValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return 0x243f6a8885a308d3ull;
    case Value::Type::kBool: return v.as_bool() ? 0x13198a2e03707344ull : 0xa4093822299f31d0ull;
    case Value::Type::kNumber: {
      // Equal numbers have equal nearest doubles, whatever their kind.
      double d = v.as_double();
      if (d == 0) d = 0;  // -0 and 0
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return Mix(2, bits);
    }
    default: break;
  }
  const Value::Node* n = ValueAccess::node(v);
  // String and composite hashes are cached in the node. Relaxed atomics suffice because threads
  // that race all compute and store the same value.
  uint64_t h = n->hash.load(std::memory_order_relaxed);
  if (h == 0) {
    h = HashContents(v) | 1;  // never zero, which means not computed
    n->hash.store(h, std::memory_order_relaxed);
  }
  return h;
}

// Valid only for strings. Bit kKnown marks the cached answer as filled, and kASCII holds the
// answer.
bool StringIsASCII(const Value& v) {
  constexpr uint8_t kKnown = 1, kASCII = 2;
  const Value::Node* n = ValueAccess::node(v);
  uint8_t f = n->facts.load(std::memory_order_relaxed);
  if (!(f & kKnown)) {
    f = static_cast<uint8_t>(kKnown | (base::IsASCII(v.as_string()) ? kASCII : 0));
    n->facts.store(f, std::memory_order_relaxed);
  }
  return f & kASCII;
}

namespace {

const json::WriteOptions& PlainOptions() {
  static const json::WriteOptions o{.escape_line_separators = false};
  return o;
}

const json::WriteOptions& HTMLOptions() {
  static const json::WriteOptions o{.escape_html = true, .escape_line_separators = true};
  return o;
}

void NewLine(std::string& out, const json::WriteOptions& o, int depth) {
  out.push_back('\n');
  out += o.prefix;
  for (int i = 0; i < depth; ++i) out += o.indent;
}

// Sets are written as JSON arrays. Pretty output puts each element on its own line, one indent
// deeper, with the closing bracket at depth; empty containers stay on one line.
void Write(std::string& out, const Value& v, const json::WriteOptions& o, bool pretty, int depth) {
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; return;
    case Value::Type::kBool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Type::kNumber: out += v.NumberText(); return;
    case Value::Type::kString: json::WriteString(out, v.as_string(), o); return;
    case Value::Type::kArray:
    case Value::Type::kSet: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) NewLine(out, o, depth + 1);
        Write(out, e, o, pretty, depth + 1);
      }
      if (pretty) NewLine(out, o, depth);
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) NewLine(out, o, depth + 1);
        if (k.is_string()) {
          json::WriteString(out, k.as_string(), o);
        } else {
          // JSON keys must be strings, so a non-string key is first written as compact JSON and
          // then quoted: key 1 becomes "1", and key [1,2] becomes "[1,2]".
          std::string kt;
          Write(kt, k, o.escape_html ? HTMLOptions() : PlainOptions(), false, 0);
          json::WriteString(out, kt, o);
        }
        out += pretty ? ": " : ":";
        Write(out, e, o, pretty, depth + 1);
      }
      if (pretty) NewLine(out, o, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool html) {
  json::WriteString(out, s, html ? HTMLOptions() : PlainOptions());
}

void AppendJSON(std::string& out, const Value& v, const json::WriteOptions& opts, bool pretty) {
  Write(out, v, opts, pretty, 0);
}

void AppendJSON(std::string& out, const Value& v, bool html) {
  Write(out, v, html ? HTMLOptions() : PlainOptions(), false, 0);
}

}  // namespace internal

// ---- node storage ----

// Sanitizer builds take every node from the allocator, so that a node used
// after it was freed is still reported.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_REGO_NODE_POOL 0
#endif
#endif
#if !defined(ORVIK_REGO_NODE_POOL) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define ORVIK_REGO_NODE_POOL 0
#endif
#ifndef ORVIK_REGO_NODE_POOL
#define ORVIK_REGO_NODE_POOL 1
#endif

namespace {

// Blocks of 8, 16, ..., 64 bytes (strings, arrays, sets and objects take
// 40 or 56); a thread keeps at most kPoolKeep free blocks of each size and
// gives the rest back. A node freed on another thread than the one that
// made it joins that thread's list.
constexpr size_t kPoolGranule = 8;
constexpr size_t kPoolLargest = 64;
constexpr size_t kPoolSizes = kPoolLargest / kPoolGranule;
constexpr uint32_t kPoolKeep = 1024;

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so that it stays usable while the thread's other
// thread-local objects are destroyed: once the lists are released, nodes
// go straight back to the allocator.
struct PoolLists {
  // head[c] lists free blocks of (c+1)*8 bytes and count[c] counts them. registered says the
  // release hook exists; released says it has already run.
  FreeBlock* head[kPoolSizes];
  uint32_t count[kPoolSizes];
  bool registered;
  bool released;
};
// Zero-initialised, so every list starts empty and unregistered.
thread_local PoolLists pool_lists{};

struct PoolRelease {
  ~PoolRelease() {
    PoolLists& l = pool_lists;
    l.released = true;
    for (size_t c = 0; c < kPoolSizes; ++c) {
      while (FreeBlock* b = l.head[c]) {
        l.head[c] = b->next;
        ::operator delete(b);
      }
      l.count[c] = 0;
    }
  }
};
// The first block kept has the lists released when the thread ends.
void ReleaseAtThreadEnd() {
  // Constructed on the first call from a thread, so its destructor runs when that thread ends.
  thread_local PoolRelease release;
  (void)release;
}

}  // namespace

void* Value::Node::operator new(std::size_t size) {
  // Zero sizes and sizes over 64 go straight to the allocator, as does every size when pooling is
  // off.
  if (!ORVIK_REGO_NODE_POOL || size > kPoolLargest || size == 0) return ::operator new(size);
  // Size class: 40 bytes gives c = 4 and a 40-byte block; 41 bytes gives c = 5 and a 48-byte
  // block.
  const size_t c = (size - 1) / kPoolGranule;
  PoolLists& l = pool_lists;
  if (FreeBlock* b = l.head[c]) {
    l.head[c] = b->next;
    --l.count[c];
    return b;
  }
  // A fresh block is allocated at the full class size, so once freed it can serve any request in
  // its class.
  return ::operator new((c + 1) * kPoolGranule);
}

// The sized form is what lets the block's class be found, so size must match the one passed to
// operator new.
void Value::Node::operator delete(void* p, std::size_t size) {
  if (!ORVIK_REGO_NODE_POOL || size > kPoolLargest || size == 0) {
    ::operator delete(p);
    return;
  }
  const size_t c = (size - 1) / kPoolGranule;
  PoolLists& l = pool_lists;
  // Blocks beyond kPoolKeep, and blocks freed after this thread's lists were released, go back to
  // the allocator.
  if (l.released || l.count[c] >= kPoolKeep) {
    ::operator delete(p);
    return;
  }
  // The release hook is set up only once a block is actually kept.
  if (!l.registered) {
    l.registered = true;
    ReleaseAtThreadEnd();
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head[c];
  l.head[c] = b;
  ++l.count[c];
}

// Takes members as already sorted and distinct; nothing here checks that, and Find and Compare
// depend on the order.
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

// approx, the double nearest the decimal, is read from its text before d is moved away; as_double
// and hashing use it.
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


Value Value::Double(double d) {
  // Infinities and NaN become null.
  if (!std::isfinite(d)) return Value();
  // Integral doubles below 9.2e18, which is under 2^63, become ints. The cast therefore cannot
  // overflow, and 3.0 and 3 end up with the same kind.
  if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) return Int(static_cast<int64_t>(d));
  Value v;
  v.type_ = Type::kNumber;
  v.num_ = NumKind::kDouble;
  v.u_.d = d;
  return v;
}

namespace internal {

Value DecimalToValue(const Decimal& d) {
  // Up to 18 digits always fit int64: digits "12" with exp 3 give 12000.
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
    // from_chars fails on overflow, so a value beyond int64 stays a big decimal.
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Value::Int(x);
    return ValueAccess::Big(d);
  }
  // A fraction: a double when the double reads back as exactly this text.
  if (d.digits.size() <= 17) {
    std::string t = DecimalText(d);
    double x = std::strtod(t.c_str(), nullptr);
    // The double is used only if it reads back as exactly this decimal; 0.5 does. A nonzero
    // fraction that underflows to zero stays big.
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
  // Fast path: up to 18 characters of digits and minus signs always fit int64. Malformed text such
  // as "1-" fails the full-length check and falls through to ParseDecimal.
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
  // Sorting by Compare and removing duplicates gives the form SortedSet expects.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return ValueAccess::SortedSet(std::move(members));
}

Value Value::Object(std::vector<std::pair<Value, Value>> members) {
  // Members built in key order with distinct keys are taken as they are.
  auto out_of_order = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  // The check fires when a key is not strictly less than the next, so adjacent duplicate keys also
  // force the sort.
  if (std::adjacent_find(members.begin(), members.end(), out_of_order) == members.end()) {
    return ValueAccess::SortedObject(std::move(members));
  }
  // The sort is stable, so equal keys keep their input order and the loop below keeps the one
  // given last: ("b",1),("a",2),("b",3) ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of equal keys.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].first == members[i].first) {
      members[kept - 1].second = std::move(members[i].second);
    } else {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return ValueAccess::SortedObject(std::move(members));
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

const std::string& Value::EmptyText() {
  // Allocated and never freed, so the reference stays valid even while other statics are
  // destroyed.
  static const std::string* empty = new std::string;
  return *empty;
}

bool Value::is_integer() const {
  if (type_ != Type::kNumber) return false;
  if (num_ == NumKind::kInt) return true;
  if (num_ == NumKind::kDouble) return std::nearbyint(u_.d) == u_.d;
  return static_cast<const BigNode*>(node_)->dec.is_integer();
}

double Value::as_double() const {
  // Non-numbers give 0; big numbers give their nearest double.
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


size_t Value::size() const {
  switch (type_) {
    case Type::kString: {
      const auto* n = static_cast<const StringNode*>(node_);
      // A string's code points are counted once and cached; kNotCounted marks a string not yet
      // counted.
      size_t count = n->code_points.load(std::memory_order_relaxed);
      if (count == StringNode::kNotCounted) {
        count = internal::CountCodePoints(n->s);
        n->code_points.store(count, std::memory_order_relaxed);
      }
      return count;
    }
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
    // Keys of other types are ordered by type alone, which is enough to locate the run of string
    // keys.
    if (e.first.type() != Type::kString) return e.first.type() < Type::kString;
    return std::string_view(e.first.as_string()) < k;
  });
  if (it != m.end() && it->first.is_string() && it->first.as_string() == key) return &it->second;
  return nullptr;
}

const Value* Value::Find(const Value& key) const {
  switch (type_) {
    case Type::kObject: {
      // String keys use the string search above.
      if (key.is_string()) return Find(std::string_view(key.as_string()));
      const auto& m = static_cast<const ObjectNode*>(node_)->members;
      auto it = std::lower_bound(m.begin(), m.end(), key,
                                 [](const auto& e, const Value& k) { return e.first < k; });
      if (it != m.end() && it->first == key) return &it->second;
      return nullptr;
    }
    case Type::kArray: {
      // Array indexes must be ints or integral doubles; big numbers are never accepted. The range
      // test runs on the double before the cast.
      if (!key.is_number() || !key.is_integer()) return nullptr;
      if (!key.is_int() && !ValueAccess::is_double(key)) return nullptr;
      double d = key.as_double();
      const auto& items = static_cast<const ArrayNode*>(node_)->items;
      if (d < 0 || d >= static_cast<double>(items.size())) return nullptr;
      return &items[static_cast<size_t>(d)];
    }
    case Type::kSet: {
      const auto& items = static_cast<const ArrayNode*>(node_)->items;
      // Set items are sorted, so membership is a binary search.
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
  // When either number is big, both are turned into decimals for an exact comparison.
  return internal::CompareDecimal(internal::ValueToDecimal(a), internal::ValueToDecimal(b));
}

}  // namespace

int Value::Compare(const Value& a, const Value& b) {
  // Values of different types order by their Type enum.
  if (a.type_ != b.type_) return a.type_ < b.type_ ? -1 : 1;
  switch (a.type_) {
    case Type::kNull: return 0;
    case Type::kBool: return a.b_ == b.b_ ? 0 : (a.b_ ? 1 : -1);
    case Type::kNumber: return CompareNumbers(a, b);
    case Type::kString: {
      // A shared node is equal to itself without reading the contents.
      if (a.node_ == b.node_) return 0;
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Type::kArray:
    case Type::kSet: {
      if (a.node_ == b.node_) return 0;
      // Sets compare like arrays: element by element in sorted order, and if one is a prefix of
      // the other, the shorter sorts first.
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
      // Objects compare pair by pair in key order, key before value, then by size.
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

// Writes Rego term text: ", " separators, object keys written as terms, and scalars as JSON, so
// strings keep their quotes.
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
        // An empty set cannot be written as {}, which reads as an empty object.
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

}  // namespace

std::string Value::ToString() const {
  std::string out;
  AppendTerm(out, *this);
  return out;
}

namespace {

// Convert builds the engine's value of a decoded document. Moving from a
// document that is thrown away afterwards saves copying its strings.
template <typename O>
Value ConvertObject(O&& o);

template <typename J>
Value Convert(J&& v) {
  // A non-const argument is treated as expendable and its strings are moved out. Elements reached
  // through it are non-const too, so the moves reach every level.
  constexpr bool kMove = !std::is_const_v<std::remove_reference_t<J>>;
  switch (v.type()) {
    case json::Type::kNull: return Value();
    case json::Type::kBool: return Value::Bool(v.AsBool());
    case json::Type::kNumber: {
      // The reader only lets valid number text through.
      auto n = Value::NumberFromText(v.NumberText());
      // A failed conversion yields null.
      return n ? std::move(*n) : Value();
    }
    case json::Type::kString:
      if constexpr (kMove) {
        return Value::String(std::move(v.AsString()));
      } else {
        return Value::String(v.AsString());
      }
    case json::Type::kArray: {
      std::vector<Value> items;
      items.reserve(v.AsArray().size());
      for (auto& e : v.AsArray()) items.push_back(Convert(e));
      return Value::Array(std::move(items));
    }
    // Forwarding keeps the move-or-copy choice for the object's members.
    case json::Type::kObject: return ConvertObject(std::forward<J>(v).AsObject());
  }
  return Value();
}

template <typename O>
Value ConvertObject(O&& o) {
  constexpr bool kMove = !std::is_const_v<std::remove_reference_t<O>>;
  std::vector<std::pair<Value, Value>> members;
  members.reserve(o.size());
  for (auto& m : o) {
    if constexpr (kMove) {
      members.emplace_back(Value::String(std::move(m.name)), Convert(m.value));
    } else {
      members.emplace_back(Value::String(m.name), Convert(m.value));
    }
  }
  // Object sorts the members and keeps the last of any duplicate names.
  return Value::Object(std::move(members));
}

}  // namespace

Value Value::FromJSONValue(const json::Value& v) { return Convert(v); }

Value Value::FromJSONValue(const json::Object& o) { return ConvertObject(o); }

Value Value::FromJSONValue(json::Value&& v) { return Convert(std::move(v)); }

base::Result<Value> Value::FromJSON(std::string_view text) {
  auto doc = json::Parse(text);
  // Parse failures come back as errors carrying the reader's message.
  if (!doc) return base::Errorf("invalid JSON: {}", doc.error().message());
  return Convert(std::move(*doc));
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
  // Reached only for a Type value outside the listed enumerators.
  return "null";
}

}  // namespace orvik::rego
