/*
 * Converts YAML node trees to JSON values and back. ToJSON first runs the alias expansion check on
 * the document's root, then hands the node to the recursive Convert, which works on alias-resolved
 * nodes and picks each scalar's JSON kind from its short tag. A failure deep in the tree comes
 * back up with an index or key path segment added at each level. FromJSON builds nodes
 * recursively; numbers keep their JSON text and take the tag that text resolves to as a plain
 * scalar.
 */
#include "lib/yaml/json.h"

#include <cmath>

#include "lib/base/strings.h"
#include "lib/yaml/codec.h"

namespace orvik::yaml {

namespace {

// Checks the JSON number grammar: an optional "-", then a lone "0" or a digit run, an optional
// fraction, an optional exponent, and the whole string consumed. "1e3" and "-0.5" pass; "01",
// "+1", ".5", "1." and "1_0" fail.
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero is taken alone, so "007" stops after the first "0" and fails the final end
  // check.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

base::Result<json::Value> Convert(const Node& n) {
  // Aliases are followed before the switch, so the kAlias case only sees an alias whose target
  // pointer is null.
  const Node& r = n.Resolve();
  switch (r.kind) {
    case Kind::kDocument:
      // An empty stream converts to JSON null; otherwise only the first child, the root, is
      // converted.
      if (r.children.empty()) return json::Value();
      return Convert(r.children[0]);
    case Kind::kAlias:
      return internal::Fail(r, "alias without a target");
    case Kind::kSequence: {
      json::Array items;
      items.reserve(r.children.size());
      for (size_t i = 0; i < r.children.size(); ++i) {
        auto v = Convert(r.children[i]);
        // Adds this item's index to the failing path, which yields messages such as "a[1]: ...".
        if (!v) return internal::InPath(v.error(), internal::IndexSegment(i));
        items.push_back(std::move(*v));
      }
      return json::Value(std::move(items));
    }
    case Kind::kMapping: {
      auto pairs = internal::Pairs(r);
      // The key/value list comes from internal::Pairs, and any error from it is returned
      // unchanged.
      if (!pairs) return pairs.error();
      json::Object obj;
      for (auto [k, v] : *pairs) {
        if (!k->IsScalar()) {
          return internal::Fail(*k, "cannot convert a " + k->ShortTag() + " key to JSON");
        }
        auto value = Convert(*v);
        // The key text becomes the path segment, so a failure at a.b reads "a.b: ...".
        if (!value) return internal::InPath(value.error(), k->value);
        obj.Set(k->value, std::move(*value));
      }
      return json::Value(std::move(obj));
    }
    case Kind::kScalar: {
      std::string tag = r.ShortTag();
      if (tag == kNullTag) return json::Value();
      if (tag == kBoolTag) {
        std::string lower = base::ToLowerASCII(r.value);
        // A !!bool scalar spelled any other way, for example an explicitly tagged "yes", matches
        // neither the int nor the float case and ends up as a JSON string.
        if (lower == "true" || lower == "false") return json::Value(lower == "true");
      }
      if (tag == kIntTag) {
        int64_t i = 0;
        if (auto st = DecodeValue(r, i); !st) return st.error();
        return json::Value(static_cast<long long>(i));
      }
      if (tag == kFloatTag) {
        double d = 0;
        if (auto st = DecodeValue(r, d); !st) return st.error();
        // JSON has no form for infinity or NaN, so these are rejected rather than written.
        if (!std::isfinite(d)) {
          return internal::Fail(r, "cannot convert " + internal::Describe(r) + " to JSON");
        }
        // Keep the text when JSON can carry it as it is ("1e3", "-2.5").
        if (IsJSONNumber(r.value)) return json::Value::NumberFromText(r.value);
        return json::Value(d);
      }
      // Strings, timestamps and any other tag are carried over as their scalar text.
      return json::Value(r.value);
    }
  }
  return json::Value();
}

}  // namespace

base::Result<json::Value> ToJSON(const Node& node) {
  // The expansion check looks at the document's root, while Convert still receives the node itself
  // so that it can handle the document case.
  const Node& root = node.IsDocument() && !node.children.empty() ? node.children[0] : node;
  // Because the expansion check runs first, an oversized alias expansion fails before the tree is
  // walked. Failures from either step pass through internal::Finish.
  if (auto st = internal::CheckExpansion(root); !st) return internal::Finish(st.error());
  auto v = Convert(node);
  if (!v) return internal::Finish(v.error());
  return v;
}

Node FromJSON(const json::Value& value) {
  switch (value.type()) {
    case json::Type::kNull:
      return Node::Null();
    case json::Type::kBool:
      return Node::Bool(value.AsBool());
    case json::Type::kNumber: {
      Node n;
      // The JSON number text is kept as written, and its tag comes from the plain-scalar rules:
      // "1" gets !!int and "-2.5e3" gets !!float.
      n.value = value.NumberText();
      n.tag = std::string(ResolvePlainTag(n.value));
      return n;
    }
    case json::Type::kString:
      // String sets !!str, so texts such as "true", "~" or "" stay strings after being emitted and
      // read back.
      return Node::String(value.AsString());
    case json::Type::kArray: {
      Node s = Node::Sequence();
      for (const json::Value& item : value.AsArray()) s.Push(FromJSON(item));
      return s;
    }
    case json::Type::kObject: {
      Node m = Node::Mapping();
      for (const auto& member : value.AsObject()) {
        // Keys are always !!str nodes, and AppendPair adds each member in order without looking up
        // earlier keys.
        m.AppendPair(Node::String(member.name), FromJSON(member.value));
      }
      return m;
    }
  }
  return Node::Null();
}

}  // namespace orvik::yaml
