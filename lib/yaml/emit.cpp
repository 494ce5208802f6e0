/*
 * Serializes a Node tree to YAML text. Emit creates an Emitter whose Document writes comments and
 * hands the root to Value. Value chooses between one-line output, a block scalar through
 * BlockScalar, and block collections through MappingBody and SequenceBody, which call Value again
 * for each child. Inline builds the one-line text of scalars, aliases and flow collections. Choose
 * picks each scalar's form with the *Safe predicates and the plain-tag resolver, so the text reads
 * back with the same tag. All writing appends to the Emitter's out string, and the first error
 * stops the walk.
 */
#include "lib/yaml/emit.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace orvik::yaml {

namespace {

// Written form of a scalar as picked by Choose; BlockScalar handles kLiteral and kFolded, and
// Inline handles the rest.
enum class Form { kPlain, kSingle, kDouble, kLiteral, kFolded };

// After says what precedes a node on its first line.
enum class After {
  kTop,   // nothing: the node starts the document
  kKey,   // "key:" at column `indent`
  kDash,  // "-" (or "?" / ":" of a complex key) at column `indent`
};

// Keys whose text is longer than this are written in the "? key" form, matching YAML's
// 1024-character limit on implicit keys.
constexpr size_t kMaxImplicitKey = 1024;

// Matches YAML's printable set; the byte-order mark 0xFEFF is excluded even though it falls inside
// a printable range.
bool IsPrintable(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// IsLineBreakLike covers the characters YAML 1.1 readers treat as breaks.
bool IsLineBreakLike(char32_t r) {
  return r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029;
}

// Runes calls fn for each code point; the text is valid UTF-8.
template <class Fn>
bool AllRunes(std::string_view s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (!fn(r.value)) return false;
    i += r.size;
  }
  return true;
}

// True when v can be written unquoted and read back as the same text. For example, "-y" passes but
// "- item" fails, "a: b" and "a #b" fail because they would start a mapping or a comment, and
// "---" or "..." prefixes fail as document markers. Inside flow collections, any of ",[]{}:#" also
// forces quoting, so "a,b" is plain in a block but quoted in a flow.
bool PlainSafe(std::string_view v, bool flow) {
  if (v.empty()) return false;
  if (v.substr(0, 3) == "---" || v.substr(0, 3) == "...") return false;
  char c0 = v[0];
  if (c0 == '-') {
    // "-y" is plain; "- y" would start a sequence.
    if (v.size() < 2 || v[1] == ' ' || v[1] == '\t') return false;
    if (flow && std::string_view(",[]{}").find(v[1]) != std::string_view::npos) return false;
  } else if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(c0) != std::string_view::npos) {
    return false;
  }
  if (v.front() == ' ' || v.back() == ' ') return false;
  if (v.back() == ':') return false;
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) {
    return false;
  }
  if (flow && v.find_first_of(",[]{}:#") != std::string_view::npos) return false;
  // Tabs, every line-break-like character, the BOM and C1 controls 0x80 to 0x9F all rule out plain
  // form.
  return AllRunes(v, [](char32_t r) {
    return r != '\t' && !IsLineBreakLike(r) && r != 0xFEFF && IsPrintable(r) &&
           !(r >= 0x80 && r <= 0x9F);
  });
}

// Single quotes have no escapes, so any character a reader would fold or reject must force another
// form.
bool SingleSafe(std::string_view v) {
  return AllRunes(v, [](char32_t r) {
    return r != '\t' && !IsLineBreakLike(r) && IsPrintable(r) && !(r >= 0x80 && r <= 0x9F);
  });
}

// Always returns at least one element: "" gives {""} and "a\n" gives {"a", ""}.
std::vector<std::string_view> SplitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
}

// BlockSafe: the text can be a literal block whose lines read back exactly.
bool BlockSafe(std::string_view v) {
  // Trailing breaks are stripped here because the chomping indicator expresses them. Text that is
  // empty or made only of breaks cannot be a block.
  size_t k = v.size();
  while (k > 0 && v[k - 1] == '\n') --k;
  std::string_view body = v.substr(0, k);
  if (body.empty()) return false;
  // Only "\n" may break a line; "\r", NEL, LS and PS would be read back as plain breaks and change
  // the text.
  bool ok = AllRunes(v, [](char32_t r) {
    return (r == '\n' || !IsLineBreakLike(r)) && IsPrintable(r) && !(r >= 0x80 && r <= 0x9F);
  });
  if (!ok) return false;
  for (auto line : SplitLines(body)) {
    // Trailing blanks make the end of a block ambiguous to readers.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return false;
  }
  return true;
}

// Folding joins only lines that start at the block's indentation. Lines beginning with a blank or
// tab, and a leading empty line, would not read back the same way.
bool FoldSafe(std::string_view v) {
  if (!BlockSafe(v) || v.front() == '\n') return false;
  size_t k = v.size();
  while (k > 0 && v[k - 1] == '\n') --k;
  for (auto line : SplitLines(v.substr(0, k))) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return false;
  }
  return true;
}

std::string DoubleQuote(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    base::Rune r = base::DecodeRune(v, i);
    char32_t c = r.value;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else if (!IsPrintable(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.append(v.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

// Doubles each quote, so a'b becomes 'a''b'. Working byte by byte is enough because the quote is
// ASCII.
std::string SingleQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool ValidName(std::string_view name) {
  // libyaml reads anchor names made of these characters only.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Tags starting with '!' are written as they are. Any other tag is written verbatim:
// "tag:example.com,2000:app/foo" becomes "!<tag:example.com,2000:app/foo>".
std::string TagText(std::string_view tag) {
  if (!tag.empty() && tag[0] == '!') return std::string(tag);
  return "!<" + std::string(tag) + ">";
}

bool HasComments(const Node& n) {
  return !n.head_comment.empty() || !n.line_comment.empty() || !n.foot_comment.empty();
}

// InnerComments: anything inside n carries a comment (n's own head and line
// comments excluded, they are written around it).
bool InnerComments(const Node& n) {
  // n's own foot comment counts because it is written after n's body, which rules out a one-line
  // flow form.
  if (!n.foot_comment.empty()) return true;
  for (const Node& c : n.children) {
    if (HasComments(c) || InnerComments(c)) return true;
  }
  return false;
}

// A form together with whether the tag must be written, because the form alone would not make a
// reader resolve it.
struct ScalarChoice {
  Form form;
  bool tag;  // write the tag
};

// Writes one document into out. Methods take indent, the column the current structure starts at,
// and After, what already stands on the current line.
class Emitter {
 public:
  // Out-of-range widths are clamped, so 12 becomes 9 and 1 becomes 2.
  explicit Emitter(int indent) : n_(std::clamp(indent, 2, 9)) {}

  base::Status Document(const Node& doc);
  std::string out;

 private:
  base::Status Value(const Node& n, int indent, After after, const std::string& key_line);
  base::Status MappingBody(const Node& m, int indent, bool first_inline);
  base::Status SequenceBody(const Node& s, int indent, bool first_inline);
  base::Status BlockScalar(const Node& n, ScalarChoice c, int indent, After after,
                           const std::string& comments);
  base::Result<std::string> Inline(const Node& n, bool flow, bool key);
  base::Result<std::string> Props(const Node& n, bool write_tag);
  base::Status Comments(const std::string& c, int indent);
  base::Status LeadingComments(const Node& item, int indent, bool own = true);
  bool SimpleKey(const Node& k);
  base::Status CheckText(std::string_view s) const;
  ScalarChoice Choose(const Node& n, bool flow, bool key) const;

  // Scalars and aliases always fit on one line. Collections do only when empty (written {} or [])
  // or flow-styled with no comment inside.
  bool FlowOK(const Node& n) const {
    if (n.IsMapping() || n.IsSequence()) {
      return n.children.empty() || (n.style == Style::kFlow && !InnerComments(n));
    }
    return true;
  }
  // Compact: written right after "- " with its first key or item.
  bool Compact(const Node& n) const {
    return (n.IsMapping() || n.IsSequence()) && !FlowOK(n) && n.anchor.empty() &&
           !NeedsCollectionTag(n) && n.line_comment.empty();
  }
  // An explicit tag is always written; an implicit one only when it differs from the default map
  // or seq tag.
  static bool NeedsCollectionTag(const Node& n) {
    if (n.tag.empty()) return false;
    if (n.explicit_tag) return true;
    return n.tag != (n.IsMapping() ? kMapTag : kSeqTag);
  }

  void Indent(int k) { out.append(static_cast<size_t>(k), ' '); }
  // Joins up to two comments into one line: breaks become spaces and "# " is added where missing.
  // For example, "a" and "#b" give "# a #b".
  std::string LineText(const std::string& a, const std::string& b) const {
    std::string s;
    for (const std::string* part : {&a, &b}) {
      if (part->empty()) continue;
      std::string t = base::ReplaceAll(*part, "\n", " ");
      if (t[0] != '#') t = "# " + t;
      if (!s.empty()) s += ' ';
      s += t;
    }
    return s;
  }

  int n_;
};

base::Status Emitter::CheckText(std::string_view s) const {
  if (!base::ValidUTF8(s)) return base::New("yaml: invalid UTF-8 in text");
  return base::Ok();
}

// Each line is indented and gets "# " unless it already starts with '#'; empty lines are kept as
// blank lines.
base::Status Emitter::Comments(const std::string& c, int indent) {
  if (c.empty()) return base::Ok();
  if (auto st = CheckText(c); !st) return st;
  for (auto line : SplitLines(c)) {
    if (line.empty()) {
      out += '\n';
      continue;
    }
    Indent(indent);
    if (line[0] != '#') out += "# ";
    out.append(line);
    out += '\n';
  }
  return base::Ok();
}

// LeadingComments writes the comments that stand above the line where a
// node starts: its own (unless own is false) and, when it is written
// compactly after "- " or "? ", those its body leaves out because its first
// key or item shares that line.
base::Status Emitter::LeadingComments(const Node& item, int indent, bool own) {
  if (own) {
    if (auto st = Comments(item.head_comment, indent); !st) return st;
  }
  // A compact item's first key or item is written on the dash line, so its head comments must come
  // out here, before the dash. A complex first key starts with "? " and recurses instead.
  if (!Compact(item) || item.children.empty()) return base::Ok();
  if (item.IsMapping()) {
    const Node& k = item.children[0];
    if (!SimpleKey(k)) return LeadingComments(k, indent);
    if (auto st = Comments(k.head_comment, indent); !st) return st;
    return Comments(item.children[1].head_comment, indent);
  }
  return LeadingComments(item.children[0], indent);
}

// A key can be written "key:" when it is an alias, a scalar or a flow-able collection whose inline
// text fits within kMaxImplicitKey. If Inline fails, the key is treated as complex.
bool Emitter::SimpleKey(const Node& k) {
  bool simple = k.IsAlias() || (k.IsScalar() && Choose(k, false, true).form != Form::kLiteral) ||
                ((k.IsMapping() || k.IsSequence()) && FlowOK(k));
  if (!simple || k.IsAlias()) return simple;
  auto t = Inline(k, false, true);
  return t && t->size() <= kMaxImplicitKey;
}

// The recorded style is kept when it can carry the text. Otherwise plain form is used when the
// text resolves back to the node's tag, then a literal block for multi-line strings with no
// recorded style, then double quotes, which carry anything. Quoted forms imply str, so other tags
// get written: an !!int "abc" stays plain but needs its tag, giving "!!int abc".
ScalarChoice Emitter::Choose(const Node& n, bool flow, bool key) const {
  std::string tag = n.ShortTag();
  bool is_str = tag == kStrTag;
  std::string_view v = n.value;
  // Flow context and keys must stay on one line, so block forms are ruled out there.
  bool block_ok = !flow && !key;
  switch (n.style) {
    case Style::kLiteral:
      if (block_ok && BlockSafe(v)) return {Form::kLiteral, n.explicit_tag || !is_str};
      break;
    case Style::kFolded:
      if (block_ok && FoldSafe(v)) return {Form::kFolded, n.explicit_tag || !is_str};
      if (block_ok && BlockSafe(v)) return {Form::kLiteral, n.explicit_tag || !is_str};
      break;
    case Style::kSingleQuoted:
      if (SingleSafe(v)) return {Form::kSingle, n.explicit_tag || !is_str};
      break;
    case Style::kDoubleQuoted:
      return {Form::kDouble, n.explicit_tag || !is_str};
    default:
      break;
  }
  bool plain_ok = PlainSafe(v, flow) && (!key || v.size() <= kMaxImplicitKey);
  if (plain_ok) {
    if (n.explicit_tag) return {Form::kPlain, true};
    // A string "123" resolves to int rather than str and falls through to double quotes. "yes"
    // resolves to str but stays plain only if it was plain in the source.
    if (ResolvePlainTag(v) == tag) {
      // A string written in code might be read as a boolean by older
      // readers; text that was plain in the source stays plain.
      if (!is_str || n.style == Style::kPlain || !IsLegacyAmbiguous(v)) {
        return {Form::kPlain, false};
      }
    } else if (!is_str) {
      return {Form::kPlain, true};
    }
  }
  // Only strings with no recorded style become literal blocks automatically; a chosen quoted style
  // that failed its check goes to double quotes.
  if (is_str && block_ok && n.style == Style::kAny && v.find('\n') != std::string_view::npos &&
      BlockSafe(v)) {
    return {Form::kLiteral, n.explicit_tag};
  }
  return {Form::kDouble, n.explicit_tag || !is_str};
}

// Builds "&anchor !tag", either part optional, joined by one space. It fails on anchor names
// ValidName rejects and on tags with whitespace or invalid UTF-8.
base::Result<std::string> Emitter::Props(const Node& n, bool write_tag) {
  std::string p;
  if (!n.anchor.empty()) {
    if (!ValidName(n.anchor)) {
      return base::Errorf("yaml: cannot write anchor name {}", base::Quote(n.anchor));
    }
    p = "&" + n.anchor;
  }
  if (write_tag) {
    std::string tag = n.ShortTag();
    if (auto st = CheckText(tag); !st) return st.error();
    if (tag.find_first_of(" \t\n\r") != std::string::npos) {
      return base::Errorf("yaml: cannot write tag {}", base::Quote(tag));
    }
    if (!p.empty()) p += ' ';
    p += TagText(tag);
  }
  return p;
}

// Returns n as one line of text. flow makes PlainSafe stricter for items inside brackets, and key
// keeps scalars out of block forms. Collections recurse with flow set for every child.
base::Result<std::string> Emitter::Inline(const Node& n, bool flow, bool key) {
  switch (n.kind) {
    case Kind::kDocument:
      return base::New("yaml: a document cannot be nested in a node");
    case Kind::kAlias:
      if (!ValidName(n.value)) {
        return base::Errorf("yaml: cannot write alias name {}", base::Quote(n.value));
      }
      return "*" + n.value;
    case Kind::kScalar: {
      if (auto st = CheckText(n.value); !st) return st.error();
      ScalarChoice c = Choose(n, flow, key);
      auto props = Props(n, c.tag);
      if (!props) return props.error();
      std::string text;
      switch (c.form) {
        case Form::kPlain:
          text = n.value;
          break;
        case Form::kSingle:
          text = SingleQuote(n.value);
          break;
        default:
          text = DoubleQuote(n.value);
          break;
      }
      if (props->empty()) return text;
      return *props + " " + text;
    }
    case Kind::kMapping:
    case Kind::kSequence: {
      // Children are stored as key, value, key, value, so an odd count leaves a key without a
      // value.
      if (n.IsMapping() && n.children.size() % 2 != 0) {
        return base::New("yaml: mapping node has an odd number of children");
      }
      auto props = Props(n, NeedsCollectionTag(n));
      if (!props) return props.error();
      std::string text = n.IsMapping() ? "{" : "[";
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (n.IsMapping()) {
          if (i % 2 == 1) continue;
          auto k = Inline(n.children[i], true, true);
          if (!k) return k.error();
          auto v = Inline(n.children[i + 1], true, false);
          if (!v) return v.error();
          if (i > 0) text += ", ";
          text += *k;
          // The space keeps a reader from taking the colon as part of the alias name.
          if (n.children[i].IsAlias()) text += ' ';
          text += ": " + *v;
        } else {
          auto v = Inline(n.children[i], true, false);
          if (!v) return v.error();
          if (i > 0) text += ", ";
          text += *v;
        }
      }
      text += n.IsMapping() ? "}" : "]";
      if (props->empty()) return text;
      return *props + " " + text;
    }
  }
  return base::New("yaml: unknown node kind");
}

// Writes the header "|" or ">", then the lines at block_indent. The chomping indicator follows the
// trailing breaks: none gives '-', one gives nothing, two or more give '+'. For example, "a\n\n"
// has 2 trailing breaks, so it gets "|+", the line "a", and one extra blank line.
base::Status Emitter::BlockScalar(const Node& n, ScalarChoice c, int indent, After after,
                                  const std::string& comments) {
  std::string_view v = n.value;
  size_t k = v.size();
  while (k > 0 && v[k - 1] == '\n') --k;
  size_t trailing = v.size() - k;
  std::string_view body = v.substr(0, k);
  auto lines = SplitLines(body);

  // At the top the content sits n_ deep; after "- " it sits two columns past the dash; under a key
  // it sits n_ deeper.
  int block_indent = after == After::kTop ? n_ : after == After::kDash ? indent + 2 : indent + n_;
  // An indentation indicator is needed when the first lines begin with a
  // blank or a tab, since readers guess the indentation from them.
  bool indicator = false;
  for (auto line : lines) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) indicator = true;
    // Only lines up to the first with non-blank content matter. For "  x\ny" under a key at column
    // 0 with n_ = 4, this gives the header "|4-".
    if (!line.empty() && line.find_first_not_of(' ') != std::string_view::npos) break;
  }
  auto props = Props(n, c.tag);
  if (!props) return props.error();
  if (after != After::kTop) out += ' ';
  if (!props->empty()) out += *props + " ";
  out += c.form == Form::kLiteral ? '|' : '>';
  if (indicator) out += std::to_string(after == After::kTop ? block_indent : block_indent - indent);
  if (trailing == 0) out += '-';
  if (trailing >= 2) out += '+';
  if (!comments.empty()) out += " " + comments;
  out += '\n';
  if (c.form == Form::kLiteral) {
    for (auto line : lines) {
      if (!line.empty()) {
        Indent(block_indent);
        out.append(line);
      }
      out += '\n';
    }
  } else {
    // Folded: a single break between lines reads as a space, so every line
    // break of the text is written as one more empty line.
    for (size_t i = 0; i < lines.size(); ++i) {
      // For "one two\nthree" this writes "one two", an empty line and "three", which folding reads
      // back as the original single break.
      if (i > 0) out += '\n';
      if (!lines[i].empty()) {
        Indent(block_indent);
        out.append(lines[i]);
        out += '\n';
      }
    }
  }
  // The last line's break is already written; each further trailing break adds one blank line.
  for (size_t i = 1; i < trailing; ++i) out += '\n';
  return base::Ok();
}

// Writes n after whatever already stands on the current line, as told by after. The key's line
// comment (key_line) and n's own line comment go at the end of n's first line, and n's foot
// comment follows its body.
base::Status Emitter::Value(const Node& n, int indent, After after, const std::string& key_line) {
  std::string comments = LineText(key_line, n.line_comment);
  if (auto st = CheckText(comments); !st) return st;
  bool collection = n.IsMapping() || n.IsSequence();
  if (n.IsMapping() && n.children.size() % 2 != 0) {
    return base::New("yaml: mapping node has an odd number of children");
  }
  if (n.IsScalar()) {
    if (auto st = CheckText(n.value); !st) return st;
    ScalarChoice c = Choose(n, false, false);
    if (c.form == Form::kLiteral || c.form == Form::kFolded) {
      if (auto st = BlockScalar(n, c, indent, after, comments); !st) return st;
      return Comments(n.foot_comment, indent);
    }
  }
  if (!collection || FlowOK(n)) {
    std::string text;
    // An untagged, unanchored empty null is written as nothing after "key:" or "-". At the top it
    // becomes "null", so the document still holds a node.
    bool empty_null = n.IsScalar() && n.value.empty() && n.anchor.empty() && !n.explicit_tag &&
                      n.ShortTag() == kNullTag;
    if (empty_null && after != After::kTop) {
      // "key:" and "-" with nothing after them read as null.
    } else if (empty_null) {
      text = "null";
    } else {
      auto t = Inline(n, false, false);
      if (!t) return t.error();
      text = std::move(*t);
    }
    if (after == After::kKey && !key_line.empty() && !n.line_comment.empty() && !text.empty()) {
      // Both the key and its value carry a comment: the value goes on the
      // next line so that each keeps its own.
      out += " " + LineText(key_line, "") + "\n";
      Indent(indent + n_);
      out += text + " " + LineText(n.line_comment, "") + "\n";
      return Comments(n.foot_comment, indent);
    }
    if (!text.empty()) {
      if (after != After::kTop) out += ' ';
      out += text;
    }
    if (!comments.empty()) out += " " + comments;
    out += '\n';
    // At the top the foot comment starts at column 0.
    return Comments(n.foot_comment, after == After::kTop ? 0 : indent);
  }

  auto props = Props(n, NeedsCollectionTag(n));
  if (!props) return props.error();
  // Under a key the children move n_ deeper, so sequences under keys are indented too. After "- "
  // they line up two columns past the dash.
  int child = after == After::kTop ? 0 : after == After::kDash ? indent + 2 : indent + n_;
  bool first_inline = false;
  if (after == After::kTop) {
    if (!props->empty()) {
      out += *props;
      if (!comments.empty()) out += " " + comments;
      out += '\n';
    } else if (!comments.empty()) {
      out += comments + "\n";
    }
  } else if (after == After::kDash && Compact(n)) {
    out += ' ';
    first_inline = true;
  } else {
    if (!props->empty()) out += " " + *props;
    if (!comments.empty()) out += " " + comments;
    out += '\n';
  }
  return n.IsMapping() ? MappingBody(n, child, first_inline) : SequenceBody(n, child, first_inline);
}

// Writes each pair at indent. When the first pair continues a dash line, its head comments and
// indentation are skipped, since the caller already wrote them.
base::Status Emitter::MappingBody(const Node& m, int indent, bool first_inline) {
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    const Node& k = m.children[i];
    const Node& v = m.children[i + 1];
    bool inline_first = first_inline && i == 0;
    if (SimpleKey(k)) {
      auto key_text = Inline(k, false, true);
      if (!key_text) return key_text.error();
      if (!inline_first) {
        if (auto st = Comments(k.head_comment, indent); !st) return st;
        if (auto st = Comments(v.head_comment, indent); !st) return st;
        Indent(indent);
      }
      out += key_text->empty() ? "null" : *key_text;
      if (k.IsAlias()) out += ' ';
      out += ':';
      if (auto st = Value(v, indent, After::kKey, k.line_comment); !st) return st;
      // The key's foot comment comes after the whole value.
      if (auto st = Comments(k.foot_comment, indent); !st) return st;
      continue;
    }
    // A complex key: "? key" and ": value", each written like an item.
    if (!inline_first) {
      if (auto st = LeadingComments(k, indent); !st) return st;
      Indent(indent);
    }
    out += '?';
    if (auto st = Value(k, indent, After::kDash, ""); !st) return st;
    if (auto st = LeadingComments(v, indent); !st) return st;
    Indent(indent);
    out += ':';
    if (auto st = Value(v, indent, After::kDash, ""); !st) return st;
  }
  return Comments(m.foot_comment, indent);
}

// Each item is "-" followed by Value at the same indent. Only the first item of a compact sequence
// skips its comments and indentation, because it shares the parent's dash line.
base::Status Emitter::SequenceBody(const Node& s, int indent, bool first_inline) {
  for (size_t i = 0; i < s.children.size(); ++i) {
    const Node& item = s.children[i];
    if (!(first_inline && i == 0)) {
      if (auto st = LeadingComments(item, indent); !st) return st;
      Indent(indent);
    }
    out += '-';
    if (auto st = Value(item, indent, After::kDash, ""); !st) return st;
  }
  return Comments(s.foot_comment, indent);
}

base::Status Emitter::Document(const Node& doc) {
  // Any other node is wrapped as the single root of a new document.
  if (!doc.IsDocument()) return Document(Node::Document(doc));
  if (doc.children.size() > 1) return base::New("yaml: a document holds one root node");
  if (auto st = Comments(doc.head_comment, 0); !st) return st;
  if (!doc.children.empty()) {
    const Node& root = doc.children[0];
    if (root.IsDocument()) return base::New("yaml: a document cannot be nested in a node");
    // Value does not write head comments, so the root's are written here, after the document's
    // own.
    if (auto st = Comments(root.head_comment, 0); !st) return st;
    if (auto st = Value(root, 0, After::kTop, doc.line_comment); !st) return st;
  }
  return Comments(doc.foot_comment, 0);
}

}  // namespace

// On error the partial text is dropped and only the error is returned.
base::Result<std::string> Emit(const Node& node, const EmitOptions& options) {
  Emitter e(options.indent);
  if (auto st = e.Document(node); !st) return st.error();
  return std::move(e.out);
}

// "---" is written only between documents, not before the first.
base::Result<std::string> EmitStream(const std::vector<Node>& documents,
                                     const EmitOptions& options) {
  std::string out;
  for (size_t i = 0; i < documents.size(); ++i) {
    auto text = Emit(documents[i], options);
    if (!text) return text.error();
    if (i > 0) out += "---\n";
    out += *text;
  }
  return out;
}

}  // namespace orvik::yaml
