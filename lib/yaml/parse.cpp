/*
 * Builds a comment-keeping node tree from YAML text by walking libyaml's event stream with a
 * Builder. For each event, Run scans the bytes between the previous event's end and this event's
 * start for '#' comments and passes them to Classify. It then opens, fills or closes frames on a
 * stack whose bottom frame is the current document. Classify attaches a trailing comment to the
 * node just finished when both sit on one line. Other comments wait in pending_ until a later node
 * takes them as its head, a collection end takes them as its foot, or a document or stream end
 * takes the rest. Anchored nodes are copied into a map when they complete, and aliases point at
 * those copies.
 */
#include "lib/yaml/parse.h"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

namespace orvik::yaml {

namespace {

// Marks last_end_ as unset, meaning there is no finished node whose line a trailing comment could
// join.
constexpr size_t kNone = static_cast<size_t>(-1);

bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A '#' comment found in the text, with what Classify, TakeLeadingComments and collection ends
// need to place it; column counts UTF-8 characters, not bytes.
struct Comment {
  size_t pos = 0;             // byte offset of the '#'
  int column = 0;             // characters before it on its line
  bool trailing = false;      // something other than blanks precedes it on its line
  bool blank_before = false;  // a blank line stands directly above it
  std::string text;
};

// Joins cs[begin, end) with newlines, adding a second newline before a comment that had a blank
// line above it; the first comment's blank_before is ignored. For "# one" followed by "# two" with
// blank_before set, the result has an empty line between them.
std::string JoinComments(const std::vector<Comment>& cs, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) {
      out += '\n';
      if (cs[i].blank_before) out += '\n';
    }
    out += cs[i].text;
  }
  return out;
}

// Several same-line comments on one node are joined by a single space.
void AppendLine(std::string& field, const std::string& text) {
  if (!field.empty()) field += ' ';
  field += text;
}

// Empty text leaves the field unchanged, so no stray newline is added.
void AppendBlock(std::string& field, const std::string& text) {
  if (text.empty()) return;
  if (!field.empty()) field += '\n';
  field += text;
}

// Frees the event when the loop iteration ends, including on every early return.
struct EventGuard {
  yaml_event_t* ev;
  ~EventGuard() { yaml_event_delete(ev); }
};

// Frees the parser whenever Run returns, on success or failure.
struct ParserGuard {
  yaml_parser_t* p;
  ~ParserGuard() { yaml_parser_delete(p); }
};

// libyaml leaves anchor and tag pointers null when they are absent; a null pointer maps to an
// empty string.
std::string AsString(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// Run moves docs_ out when it returns, so one Builder serves a single Run.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {
    // Any byte of 0x80 or above means multibyte UTF-8, where libyaml's character indices and byte
    // offsets differ.
    for (unsigned char c : text_) {
      if (c >= 0x80) {
        ascii_ = false;
        break;
      }
    }
    if (!ascii_) {
      // libyaml counts positions in characters; map them to bytes.
      offsets_.reserve(text_.size() + 1);
      for (size_t i = 0; i < text_.size(); ++i) {
        // Keeps each byte that is not a continuation byte (10xxxxxx), so offsets_[k] is the byte
        // where character k starts; for "é: x", é takes two bytes and offsets_ begins 0, 2, 3, 4.
        if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) offsets_.push_back(i);
      }
      // Sentinel for one past the last character, so an end mark at the text's end maps to its
      // size.
      offsets_.push_back(text_.size());
    }
  }

  base::Result<std::vector<Node>> Run();

 private:
  // One open document or collection. child_col is the column a comment must reach to count as this
  // collection's foot comment when the collection closes.
  struct Frame {
    Node node;
    bool block = false;
    int child_col = 0;
  };
  // Tells LastNode where the most recently finished node sits: the open top frame itself, the last
  // child of that frame, or nowhere.
  enum class Last { kNone, kLastChild, kTop };

  // Converts a libyaml character index to a byte offset, clamping anything past the end to the
  // text size.
  size_t Byte(size_t char_index) const {
    if (ascii_) return std::min(char_index, text_.size());
    if (char_index >= offsets_.size()) return text_.size();
    return offsets_[char_index];
  }

  // libyaml marks count from zero; the error payload and message count from one.
  base::Error Fail(const yaml_mark_t& mark, std::string problem) const {
    ParseError pe{static_cast<int>(mark.line) + 1, static_cast<int>(mark.column) + 1,
                  std::move(problem)};
    std::string msg = fmt::format("yaml: line {}, column {}: {}", pe.line, pe.column, pe.problem);
    return base::WithPayload(std::move(pe), std::move(msg));
  }
  base::Error ParserFailure(const yaml_parser_t& p) const;

  void ScanComments(size_t from, size_t to, bool need_blank, std::vector<Comment>& out) const;
  void Classify(Comment c);
  Node* LastNode();
  std::string TakeLeadingComments(bool trailing_only, std::string* line);
  std::string TakeAll() {
    std::string out = JoinComments(pending_, 0, pending_.size());
    pending_.clear();
    return out;
  }
  void AddChild(Node n);
  base::Status Register(const Node& n);

  std::string_view text_;
  bool ascii_ = true;
  std::vector<size_t> offsets_;

  std::vector<Frame> stack_;
  std::vector<Node> docs_;
  // Anchor name to a frozen copy of the anchored node; a later anchor with the same name replaces
  // the entry for aliases that follow it.
  std::unordered_map<std::string, std::shared_ptr<const Node>> anchors_;
  // Comments read but not yet attached, kept in text order.
  std::vector<Comment> pending_;
  Last last_ = Last::kNone;
  // Byte offset where the last finished node ends, or kNone when no trailing comment may join it
  // (block collections, block scalars, fresh documents).
  size_t last_end_ = kNone;
};

base::Error Builder::ParserFailure(const yaml_parser_t& p) const {
  std::string problem = p.problem ? p.problem : "unknown error";
  // Out of memory has no position, so it returns without a ParseError payload.
  if (p.error == YAML_MEMORY_ERROR) return base::New("yaml: out of memory");
  yaml_mark_t mark = p.problem_mark;
  if (p.error == YAML_READER_ERROR) {
    // Reader errors carry a byte offset instead of a mark.
    size_t off = std::min(p.problem_offset, text_.size());
    mark.line = 0;
    mark.column = 0;
    for (size_t i = 0; i < off; ++i) {
      if (text_[i] == '\n') {
        ++mark.line;
        mark.column = 0;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++mark.column;
      }
    }
  }
  if (p.context) {
    problem += fmt::format(" ({} at line {}, column {})", p.context, p.context_mark.line + 1,
                           p.context_mark.column + 1);
  }
  return Fail(mark, std::move(problem));
}

// Collects comments that start in [from, to). After a '#', the scan jumps to the line break, so a
// '#' inside a comment's text never starts another comment. With need_blank, a '#' counts only at
// the text start or after a blank or break, which keeps x#y inside an event span as scalar text.
void Builder::ScanComments(size_t from, size_t to, bool need_blank,
                           std::vector<Comment>& out) const {
  to = std::min(to, text_.size());
  for (size_t i = from; i < to; ++i) {
    if (text_[i] != '#') continue;
    if (need_blank && i > 0 && !IsBlank(text_[i - 1]) && !IsBreak(text_[i - 1])) continue;
    Comment c;
    c.pos = i;
    size_t line_start = i;
    while (line_start > 0 && !IsBreak(text_[line_start - 1])) --line_start;
    // The column counts character starts before the '#', and any non-blank character before it
    // marks the comment as trailing.
    for (size_t k = line_start; k < i; ++k) {
      if (!IsBlank(text_[k])) c.trailing = true;
      if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) ++c.column;
    }
    // A blank line directly above: the previous line holds only blanks.
    if (!c.trailing && line_start > 0) {
      size_t k = line_start - 1;  // the break that ends the previous line
      // For CRLF, steps back over the '\r' so that it is not read as content of the previous line.
      if (text_[k] == '\n' && k > 0 && text_[k - 1] == '\r') --k;
      size_t prev_start = k;
      while (prev_start > 0 && !IsBreak(text_[prev_start - 1])) --prev_start;
      // For "# one\n\n# two", the line above "# two" is empty, so blank_before stays true.
      c.blank_before = true;
      for (size_t m = prev_start; m < k; ++m) {
        if (!IsBlank(text_[m])) c.blank_before = false;
      }
    }
    size_t end = i;
    while (end < text_.size() && !IsBreak(text_[end])) ++end;
    size_t trim = end;
    while (trim > i && IsBlank(text_[trim - 1])) --trim;
    c.text = std::string(text_.substr(i, trim - i));
    out.push_back(std::move(c));
    i = end;
  }
}

// Returns null when no frame is open or last_ is kNone, so a trailing comment then stays pending.
Node* Builder::LastNode() {
  if (stack_.empty()) return nullptr;
  Node& top = stack_.back().node;
  switch (last_) {
    case Last::kTop:
      return &top;
    case Last::kLastChild:
      return top.children.empty() ? nullptr : &top.children.back();
    case Last::kNone:
      return nullptr;
  }
  return nullptr;
}

void Builder::Classify(Comment c) {
  // A trailing comment joins the last finished node only when no line break lies between that
  // node's end and the '#'. For "a: 1 # on a", the scalar 1 ends on the comment's line.
  if (c.trailing && last_end_ != kNone && last_end_ <= c.pos) {
    bool same_line = true;
    for (size_t k = last_end_; k < c.pos; ++k) {
      if (IsBreak(text_[k])) {
        same_line = false;
        break;
      }
    }
    if (Node* n = same_line ? LastNode() : nullptr) {
      AppendLine(n->line_comment, c.text);
      return;
    }
  }
  // Own-line comments, and trailing ones with no node to join, wait for the next node or
  // collection end.
  pending_.push_back(std::move(c));
}

// TakeLeadingComments empties the pending comments into a head comment; the
// trailing ones (after a "-" or "---" with nothing else on the line) go to
// *line. With trailing_only (a bare block collection), the own-line
// comments after the last trailing one stay pending for the first child.
std::string Builder::TakeLeadingComments(bool trailing_only, std::string* line) {
  // Own-line comments above a trailing one stand above the line that starts
  // this node; only those after it can lead its first child.
  size_t split = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].trailing) split = i + 1;
  }
  // Without trailing_only, every own-line comment becomes part of the head comment.
  if (!trailing_only) split = pending_.size();
  std::vector<Comment> head, rest;
  for (size_t i = 0; i < pending_.size(); ++i) {
    Comment& c = pending_[i];
    // Trailing comments reaching this point are those Classify could not attach, such as one after
    // a bare "-" whose sequence has no end offset; they go to *line whatever split is.
    if (c.trailing) {
      AppendLine(*line, c.text);
    } else if (i < split) {
      head.push_back(std::move(c));
    } else {
      rest.push_back(std::move(c));
    }
  }
  // What is left stays pending, so the first child can take it as its head comment.
  pending_ = std::move(rest);
  return JoinComments(head, 0, head.size());
}

// Appends to the innermost open frame, which must exist.
void Builder::AddChild(Node n) { stack_.back().node.children.push_back(std::move(n)); }

base::Status Builder::Register(const Node& n) {
  // The copy is made when the node completes, so its children are fixed. An alias inside the node
  // itself, as in &s [*s], finds no entry unless an earlier node used the same anchor.
  if (!n.anchor.empty()) anchors_[n.anchor] = std::make_shared<const Node>(n);
  return base::Ok();
}

base::Result<std::vector<Node>> Builder::Run() {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return base::New("yaml: out of memory");
  ParserGuard pg{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  // The encoding is set to UTF-8 explicitly, which matches the byte-to-character mapping built in
  // the constructor.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  // End byte of the latest event. Comments are scanned only in the gaps after it, so text inside
  // plain and quoted scalars is never scanned.
  size_t prev_end = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) return ParserFailure(parser);
    EventGuard eg{&ev};
    size_t s = Byte(ev.start_mark.index);
    size_t e = Byte(ev.end_mark.index);
    // Comments in the gap before this event are placed first, while last_ and last_end_ still
    // describe the node finished before it.
    if (s > prev_end) {
      std::vector<Comment> found;
      ScanComments(prev_end, s, /*need_blank=*/false, found);
      for (auto& c : found) Classify(std::move(c));
    }
    // max keeps the scan window from moving backwards if an event ends before an earlier one.
    prev_end = std::max(prev_end, e);
    const int line = static_cast<int>(ev.start_mark.line) + 1;
    const int column = static_cast<int>(ev.start_mark.column) + 1;

    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;

      case YAML_DOCUMENT_START_EVENT: {
        Frame f;
        f.node.kind = Kind::kDocument;
        f.node.line = line;
        f.node.column = column;
        f.block = true;
        // A new document discards any frames still open.
        stack_.clear();
        stack_.push_back(std::move(f));
        std::vector<Comment> found;
        // Comments inside the event span, such as those after "---", go straight to pending
        // without Classify.
        ScanComments(s, e, /*need_blank=*/true, found);
        for (auto& c : found) pending_.push_back(std::move(c));
        last_ = Last::kNone;
        last_end_ = kNone;
        break;
      }

      case YAML_DOCUMENT_END_EVENT: {
        // Only the document frame may remain; every collection start must have been closed.
        if (stack_.size() != 1) return Fail(ev.start_mark, "unbalanced document");
        Node doc = std::move(stack_.back().node);
        stack_.clear();
        // All comments still pending after the root become the document's foot, as with "# end" at
        // the bottom of a file.
        AppendBlock(doc.foot_comment, TakeAll());
        docs_.push_back(std::move(doc));
        last_ = Last::kNone;
        last_end_ = kNone;
        break;
      }

      case YAML_STREAM_END_EVENT: {
        std::string rest = TakeAll();
        // No document at all means empty or comment-only text. A rootless document holding the
        // comments as head_comment is built, so success always yields at least one document.
        if (docs_.empty()) {
          Node doc;
          doc.kind = Kind::kDocument;
          doc.head_comment = std::move(rest);
          docs_.push_back(std::move(doc));
        } else {
          AppendBlock(docs_.back().foot_comment, rest);
        }
        return std::move(docs_);
      }

      case YAML_ALIAS_EVENT: {
        std::string name = AsString(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        // Anchors are registered only when their node completes, so an alias inside its own
        // anchored collection fails here.
        if (it == anchors_.end()) {
          return Fail(ev.start_mark, fmt::format("unknown anchor \"{}\" referenced", name));
        }
        Node n;
        n.kind = Kind::kAlias;
        n.value = std::move(name);
        // The alias shares the snapshot stored at registration, not the node placed in the tree.
        n.alias = it->second;
        n.line = line;
        n.column = column;
        n.head_comment = TakeLeadingComments(false, &n.line_comment);
        AddChild(std::move(n));
        last_ = Last::kLastChild;
        last_end_ = e;
        break;
      }

      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.data.scalar;
        Node n;
        n.kind = Kind::kScalar;
        n.value.assign(reinterpret_cast<const char*>(sc.value), sc.length);
        switch (sc.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            n.style = Style::kSingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n.style = Style::kDoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            n.style = Style::kLiteral;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            n.style = Style::kFolded;
            break;
          default:
            n.style = Style::kPlain;
            break;
        }
        std::string tag = AsString(sc.tag);
        // A written tag other than the non-specific "!" is kept in shortened form: "!!str 12" gets
        // !!str with explicit_tag set, while "! 12" falls through to the string tag.
        if (!tag.empty() && tag != "!") {
          n.tag = ShortenTag(tag);
          n.explicit_tag = true;
        } else if (tag.empty() && n.style == Style::kPlain) {
          // Untagged plain text gets its tag from its content; the tests expect !!int for 12.
          n.tag = std::string(ResolvePlainTag(n.value));
        } else {
          // Quoted, block, or the non-specific "!" tag: a string.
          n.tag = std::string(kStrTag);
        }
        n.anchor = AsString(sc.anchor);
        n.line = line;
        n.column = column;
        n.head_comment = TakeLeadingComments(false, &n.line_comment);
        bool block = n.style == Style::kLiteral || n.style == Style::kFolded;
        if (block) {
          // A comment after the "|" or ">" header lies inside the event.
          size_t header_end = s;
          while (header_end < e && !IsBreak(text_[header_end])) ++header_end;
          std::vector<Comment> found;
          ScanComments(s, header_end, /*need_blank=*/true, found);
          for (auto& c : found) AppendLine(n.line_comment, c.text);
        }
        // Register copies n, so it must run before AddChild moves it.
        if (auto st = Register(n); !st) return st.error();
        AddChild(std::move(n));
        last_ = Last::kLastChild;
        // A block scalar's span ends after its body lines, so no later comment may join it as
        // trailing.
        last_end_ = block ? kNone : e;
        break;
      }

      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The stack includes the document frame, so its size is the number of open collections
        // plus one.
        if (static_cast<int>(stack_.size()) > kMaxDepth) {
          return Fail(ev.start_mark,
                      fmt::format("document is nested deeper than {} levels", kMaxDepth));
        }
        bool is_map = ev.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor =
            is_map ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
        const yaml_char_t* tag = is_map ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
        bool flow = is_map ? ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                           : ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        Frame f;
        f.node.kind = is_map ? Kind::kMapping : Kind::kSequence;
        f.node.style = flow ? Style::kFlow : Style::kBlock;
        std::string t = AsString(tag);
        if (!t.empty() && t != "!") {
          f.node.tag = ShortenTag(t);
          f.node.explicit_tag = true;
        } else {
          f.node.tag = std::string(is_map ? kMapTag : kSeqTag);
        }
        f.node.anchor = AsString(anchor);
        f.node.line = line;
        f.node.column = column;
        f.block = !flow;
        // Kept zero-based as libyaml gives it, which matches how Comment::column counts.
        f.child_col = static_cast<int>(ev.end_mark.column);
        // An anchor or tag gives the collection a header line of its own, as in "base: &b", so
        // comments above it stay with it instead of passing to its first child.
        bool props = anchor != nullptr || tag != nullptr;
        // Comments above a bare block collection belong to its first child.
        f.node.head_comment = TakeLeadingComments(!flow && !props, &f.node.line_comment);
        if (f.block && f.node.IsSequence() && !stack_.empty() && stack_.back().block &&
            stack_.back().node.IsMapping() && stack_.back().child_col == f.child_col) {
          // An unindented sequence under a key: comments at its own column
          // lead the next key rather than trail the sequence.
          f.child_col += 1;
        }
        stack_.push_back(std::move(f));
        std::vector<Comment> found;
        ScanComments(s, e, /*need_blank=*/true, found);
        // Comments inside the start event, such as "# anchored" after "&b", trail the new
        // collection when something precedes them on their line; own-line ones wait in pending.
        for (auto& c : found) {
          if (c.trailing) {
            AppendLine(stack_.back().node.line_comment, c.text);
          } else {
            pending_.push_back(std::move(c));
          }
        }
        last_ = Last::kTop;
        // Only a flow collection ends on a known line, so only it can take a trailing comment
        // right after its start.
        last_end_ = flow ? e : kNone;
        break;
      }

      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The document frame must stay below the collection being closed.
        if (stack_.size() < 2) return Fail(ev.start_mark, "unbalanced collection");
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        size_t take = 0;
        // A block collection takes pending comments from the front while they reach child_col; the
        // first shallower one and everything after it stay pending. With child_col 2, "  # foot of
        // b" is taken and "# above d" at column 0 is left to head the next key.
        if (f.block) {
          while (take < pending_.size() && pending_[take].column >= f.child_col) ++take;
        } else {
          take = pending_.size();
        }
        AppendBlock(f.node.foot_comment, JoinComments(pending_, 0, take));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
        // Registered only now, once all children are in place.
        if (auto st = Register(f.node); !st) return st.error();
        AddChild(std::move(f.node));
        last_ = Last::kLastChild;
        // A closed block collection has no single end line, so a later comment must not trail it.
        last_end_ = f.block ? kNone : e;
        break;
      }
    }
  }
}

}  // namespace

base::Result<std::vector<Node>> ParseStream(std::string_view text) {
  // libyaml would skip a byte-order mark without counting it; drop it here
  // so that positions stay aligned with the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Builder b(text);
  return b.Run();
}

base::Result<Node> Parse(std::string_view text) {
  auto docs = ParseStream(text);
  if (!docs) return docs.error();
  // The error points at where the second document starts.
  if (docs->size() > 1) {
    const Node& second = (*docs)[1];
    ParseError pe{second.line, second.column, "expected a single document in the stream"};
    std::string msg = fmt::format("yaml: line {}, column {}: {}", pe.line, pe.column, pe.problem);
    return base::WithPayload(std::move(pe), std::move(msg));
  }
  // A successful ParseStream always holds at least one document, so index 0 exists.
  return std::move((*docs)[0]);
}

}  // namespace orvik::yaml
