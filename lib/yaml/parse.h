// Parsing YAML text into a node tree that keeps comments.
//
//   auto doc = yaml::Parse("a: 1 # one\n# about b\nb: [x, y]\n");
//   if (!doc) return doc.error();   // "yaml: line 2, column 3: ..."
//   const yaml::Node& root = doc->children[0];          // the mapping
//   root.children[1].line_comment;                      // "# one"
//   root.children[2].head_comment;                      // "# about b"
//
// Comments are attached by where they stand:
//  - on a node's line, after it: that node's `line_comment` (after "key:"
//    whose value starts on the next line, the key's);
//  - on lines of their own above a node: its `head_comment` (above the first
//    key or item of a block collection: that key's or item's);
//  - at the end of a block collection, indented at least as deep as its
//    children: the collection's `foot_comment`; comments after the last node
//    of the document: the document's `foot_comment`.
// A text holding only comments gives a document without a root whose
// head_comment holds them.
//
// Scalars get their resolved tag (ResolvePlainTag for plain text, "!!str"
// otherwise, or the written tag); aliases get a snapshot of their anchored
// node. An alias to an anchor that is not yet complete (a node that contains
// an alias to itself) is an error, so trees never hold cycles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/yaml/node.h"

namespace orvik::yaml {

// ParseError is the payload of every parse failure (base::As<ParseError>):
// the position from 1 and libyaml's problem text.
struct ParseError {
  int line = 0;
  int column = 0;
  std::string problem;
};

// kMaxDepth bounds the nesting of collections.
inline constexpr int kMaxDepth = 512;

// Parse reads a text holding at most one document and returns the document
// node. Empty text (or only comments and blank lines) gives a document with
// no children. Errors read "yaml: line L, column C: <problem>"; a second
// document in the text is an error, so no content is silently dropped.
base::Result<Node> Parse(std::string_view text);

// ParseStream reads every document of the text.
base::Result<std::vector<Node>> ParseStream(std::string_view text);

}  // namespace orvik::yaml
