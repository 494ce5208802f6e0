// YAML node tree: documents that keep what a reader sees.
//
// A `Node` is one YAML node with its kind, style, tag, anchor, scalar text,
// children and the comments above it (`head_comment`), at the end of its line
// (`line_comment`) and after its last child (`foot_comment`). Parsing
// (parse.h) fills every field, emitting (emit.h) writes them back, and the
// codec (codec.h) moves values between nodes and C++ records.
//
//   auto doc = yaml::Parse("# servers\nextensions:\n  a: {cmd: x}\n");
//   yaml::Node& root = doc->children[0];
//   if (yaml::Node* ext = root.Find("extensions"); ext && ext->IsMapping()) {
//     ext->Erase("a");
//     ext->Set("b", yaml::Node::String("true"));  // stays a string when written
//   }
//   std::string text = *yaml::Emit(*doc);        // "# servers\nextensions:\n    b: \"true\"\n"
//
// Nodes are plain values: copying one copies the whole subtree (a deep copy).
// An alias node shares an immutable snapshot of the node it refers to, so
// copies of an alias point at the same target.
//
// Thread safety: a Node is a plain value; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::yaml {

enum class Kind { kDocument, kSequence, kMapping, kScalar, kAlias };

// Style says how a node is written. kAny lets the emitter choose; the others
// record what the text used (or what a writer asks for). Scalars use kPlain
// to kFolded, collections kBlock or kFlow.
enum class Style {
  kAny,
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,
  kFolded,
  kBlock,
  kFlow,
};

// The short forms of the standard tags; a tag written with a handle other
// than "!!" is kept in full ("!local" or "tag:example.com,2000:x").
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kBinaryTag = "!!binary";
inline constexpr std::string_view kMergeTag = "!!merge";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";

struct Node {
  Kind kind = Kind::kScalar;
  Style style = Style::kAny;
  // tag is the node's tag in short form. The parser always sets it: the
  // written tag, else the tag the plain text resolves to ("!!int" for 12),
  // else "!!str", "!!map" or "!!seq". A scalar built in code with an empty
  // tag takes whatever type its text reads as.
  std::string tag;
  // explicit_tag is true when the tag is written in the text ("!!str 12").
  bool explicit_tag = false;
  // value is a scalar's text, or an alias's anchor name.
  std::string value;
  // anchor is the name this node is defined under ("&name"), or empty.
  std::string anchor;
  // alias is an alias node's target (a snapshot taken when the anchored node
  // was complete); null for every other kind.
  std::shared_ptr<const Node> alias;
  // children: a document's root (none for an empty stream), a sequence's
  // items, or a mapping's keys and values alternating (k0, v0, k1, v1, ...).
  std::vector<Node> children;
  // Comments, each line with its "#" and without its indentation, lines
  // joined by "\n" (an empty line stands for a blank line).
  std::string head_comment;
  std::string line_comment;
  std::string foot_comment;
  // line and column (from 1) where the node starts in the parsed text; 0 for
  // nodes built in code.
  int line = 0;
  int column = 0;

  // Builders. String sets the "!!str" tag, so "true" or "123" are written
  // quoted; Int, Float, Bool and Null set their own tags.
  static Node String(std::string s);
  static Node Int(int64_t i);
  static Node Float(double d);
  static Node Bool(bool b);
  static Node Null();
  static Node Mapping(Style style = Style::kAny);
  static Node Sequence(Style style = Style::kAny);
  static Node Document(Node root);
  // AliasOf makes an alias of `target`, which must carry an anchor.
  static Node AliasOf(const Node& target);

  bool IsDocument() const { return kind == Kind::kDocument; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsAlias() const { return kind == Kind::kAlias; }
  // IsNull is true for a scalar that reads as null ("", "~", "null").
  bool IsNull() const;

  // ShortTag is the node's tag; for a scalar with no tag set it is the tag
  // its text resolves to (plain or unstyled) or "!!str" (quoted or block).
  std::string ShortTag() const;

  // Resolve follows aliases to the node they stand for.
  const Node& Resolve() const;

  // Mapping access; all require IsMapping() and do nothing useful otherwise.
  // Keys match a scalar key's text exactly; the first match wins.
  size_t size() const;  // pairs of a mapping, items of a sequence, else 0
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // KeyIndex is the index in children of the first key equal to `key`, or
  // -1.
  int KeyIndex(std::string_view key) const;
  // Set replaces the value of the first key equal to `key` (keeping the key
  // node and its comments) or appends a new pair.
  Node& Set(std::string_view key, Node value);
  // Append adds a pair at the end, even when the key exists.
  void AppendPair(Node key, Node value);
  // Erase removes the first pair with this key, comments included.
  bool Erase(std::string_view key);

  // Push appends an item to a sequence.
  void Push(Node item) { children.push_back(std::move(item)); }
};

// ResolvePlainTag is the tag a plain scalar with this text reads as: null,
// bool, int, float, timestamp and merge in their YAML 1.2 core forms (plus
// hexadecimal, octal, binary and "_" digit separators), else "!!str".
std::string_view ResolvePlainTag(std::string_view text);

// IsLegacyAmbiguous is true for plain texts that older YAML 1.1 readers take
// for booleans or sexagesimal numbers ("yes", "off", "1:30"); the emitter
// quotes such strings.
bool IsLegacyAmbiguous(std::string_view text);

// NaturalLess orders keys with runs of digits compared by their value
// ("a2" < "a10"), the rest by code point, ties by bytes. A strict total
// order.
bool NaturalLess(std::string_view a, std::string_view b);

// ShortenTag turns "tag:yaml.org,2002:str" into "!!str"; other tags are
// returned unchanged.
std::string ShortenTag(std::string_view tag);

}  // namespace orvik::yaml
