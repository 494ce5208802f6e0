// Moving values between node trees and C++ records.
//
//   struct Server {
//     std::string command;
//     std::vector<std::string> args;
//     std::optional<bool> enabled;          // absent stays apart from false
//     std::map<std::string, yaml::Node> extra;
//   };
//   base::Status DecodeYAML(const yaml::Node& n, Server& s) {
//     return yaml::Fields(n)
//         .Field("command", s.command)
//         .Field("args", s.args)
//         .Field("enabled", s.enabled)
//         .Rest([&](const std::string& k, const yaml::Node& v) {
//           return yaml::DecodeValue(v, s.extra[k]);
//         })
//         .Done();
//   }
//   yaml::Node EncodeYAML(const Server& s) {
//     yaml::Node m = yaml::Node::Mapping();
//     m.Set("command", yaml::Encode(s.command));
//     if (s.enabled) m.Set("enabled", yaml::Encode(*s.enabled));
//     return m;
//   }
//   Server s;
//   auto doc = yaml::Parse("command: npx\nargs: [-y, pkg]\n");
//   auto st = yaml::Decode(*doc, s);        // fields missing from the text keep their values
//   auto text = yaml::Emit(yaml::Encode(s));
//
// Decoding rules:
//  - A key missing from the mapping leaves its field as it was, so decoding
//    over a record of defaults keeps the defaults. A null value ("key:",
//    "~") leaves texts, numbers, booleans and records as they were, and
//    empties optionals, lists and maps.
//  - A text field takes any scalar's text; a boolean field takes true/false
//    (any case form) and, for plain text, the YAML 1.1 words (yes/no,
//    on/off, y/n); integer fields take decimal, 0x, 0o and 0b forms and
//    whole floats; collections into scalars and scalars into collections are
//    errors.
//  - Lists and maps are replaced, not merged; map values start from T{}.
//  - Aliases are followed and "<<" merge keys applied; a key given twice is
//    an error; expanding aliases beyond a fixed budget is an error.
//  - Decoding into a yaml::Node copies the value with aliases expanded and
//    anchors and comments dropped, so it can be written anywhere.
// Errors read "yaml: line L, column C: upstream.a.enabled: cannot decode
// !!str `maybe` into a boolean" and carry a DecodeError payload.
//
// Encoding writes strings with the "!!str" tag (so the emitter quotes any
// that would read as another type), maps with keys in NaturalLess order,
// lists as block sequences, an absent optional as null.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/yaml/node.h"

namespace orvik::yaml {

// DecodeError is the payload of decoding failures.
struct DecodeError {
  int line = 0;
  int column = 0;
  std::string path;  // "upstream.a.args[2]"; empty at the root
  std::string problem;
};

namespace internal {
base::Error Fail(const Node& at, std::string problem);
base::Error InPath(const base::Error& err, std::string_view segment);
base::Error Finish(const base::Error& err);
base::Status CheckExpansion(const Node& root);
// Pairs lists a mapping's pairs with merge keys applied; it fails on a
// repeated key or a merge of something other than mappings.
base::Result<std::vector<std::pair<const Node*, const Node*>>> Pairs(const Node& mapping);
std::string KeyText(const Node& key);
std::string IndexSegment(size_t i);  // "[i]"
std::string Describe(const Node& n);
}  // namespace internal

base::Status DecodeValue(const Node& n, std::string& out);
base::Status DecodeValue(const Node& n, bool& out);
base::Status DecodeValue(const Node& n, int64_t& out);
base::Status DecodeValue(const Node& n, int& out);
base::Status DecodeValue(const Node& n, double& out);
base::Status DecodeValue(const Node& n, Node& out);

template <class T>
concept DecodableRecord = requires(const Node& n, T& t) {
  { DecodeYAML(n, t) } -> std::same_as<base::Status>;
};

template <DecodableRecord T>
base::Status DecodeValue(const Node& n, T& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) return base::Ok();
  return DecodeYAML(r, out);
}

template <class T>
base::Status DecodeValue(const Node& n, std::optional<T>& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) {
    out.reset();
    return base::Ok();
  }
  T value{};
  if (auto st = DecodeValue(r, value); !st) return st;
  out = std::move(value);
  return base::Ok();
}

template <class T>
base::Status DecodeValue(const Node& n, std::vector<T>& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!r.IsSequence()) return internal::Fail(r, "cannot decode " + internal::Describe(r) + " into a list");
  std::vector<T> items;
  items.reserve(r.children.size());
  for (size_t i = 0; i < r.children.size(); ++i) {
    T item{};
    if (auto st = DecodeValue(r.children[i], item); !st) {
      return internal::InPath(st.error(), internal::IndexSegment(i));
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return base::Ok();
}

template <class T>
base::Status DecodeValue(const Node& n, std::map<std::string, T>& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!r.IsMapping()) return internal::Fail(r, "cannot decode " + internal::Describe(r) + " into a map");
  auto pairs = internal::Pairs(r);
  if (!pairs) return pairs.error();
  std::map<std::string, T> result;
  for (auto [k, v] : *pairs) {
    std::string key = internal::KeyText(*k);
    T item{};
    if (auto st = DecodeValue(*v, item); !st) return internal::InPath(st.error(), key);
    result[key] = std::move(item);
  }
  out = std::move(result);
  return base::Ok();
}

// Decode decodes a document (or any node) into out; an empty document leaves
// out unchanged.
template <class T>
base::Status Decode(const Node& n, T& out) {
  const Node* root = &n;
  if (n.IsDocument()) {
    if (n.children.empty()) return base::Ok();
    root = &n.children[0];
  }
  if (auto st = internal::CheckExpansion(*root); !st) return internal::Finish(st.error());
  if (auto st = DecodeValue(*root, out); !st) return internal::Finish(st.error());
  return base::Ok();
}

// Fields decodes a mapping into the fields of a record; see the header
// comment for the rules. The registered references must outlive Done().
class Fields {
 public:
  explicit Fields(const Node& node) : node_(node.Resolve()) {}

  template <class T>
  Fields& Field(std::string_view key, T& out) {
    fields_.push_back({key, [&out](const Node& v) { return DecodeValue(v, out); }});
    return *this;
  }
  // Rest receives every pair whose key names no field; without it such
  // pairs are ignored.
  Fields& Rest(std::function<base::Status(const std::string& key, const Node& value)> fn) {
    rest_ = std::move(fn);
    return *this;
  }
  base::Status Done();

 private:
  struct Entry {
    std::string_view key;
    std::function<base::Status(const Node&)> decode;
  };
  const Node& node_;
  std::vector<Entry> fields_;
  std::function<base::Status(const std::string&, const Node&)> rest_;
};

// Encoding.
Node Encode(const std::string& s);
Node Encode(std::string_view s);
Node Encode(const char* s);
Node Encode(bool b);
Node Encode(int i);
Node Encode(int64_t i);
Node Encode(double d);
Node Encode(const Node& n);

template <class T>
concept EncodableRecord = requires(const T& t) {
  { EncodeYAML(t) } -> std::same_as<Node>;
};

template <EncodableRecord T>
Node Encode(const T& v) {
  return EncodeYAML(v);
}

template <class T>
Node Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : Node::Null();
}

template <class T>
Node Encode(const std::vector<T>& v) {
  Node s = Node::Sequence();
  for (const T& item : v) s.Push(Encode(item));
  return s;
}

template <class T>
Node Encode(const std::map<std::string, T>& m) {
  std::vector<const std::pair<const std::string, T>*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](auto* a, auto* b) { return NaturalLess(a->first, b->first); });
  Node out = Node::Mapping();
  for (auto* e : entries) out.AppendPair(Node::String(e->first), Encode(e->second));
  return out;
}

// SortKeys orders a mapping's pairs by NaturalLess of their key texts
// (stable, so repeated keys keep their order); with recursive, also every
// mapping inside it.
void SortKeys(Node& node, bool recursive = false);

}  // namespace orvik::yaml
