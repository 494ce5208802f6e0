// Writing node trees as YAML text.
//
//   yaml::Node m = yaml::Node::Mapping();
//   m.Set("name", yaml::Node::String("orvik"));
//   m.Set("port", yaml::Node::String("8080"));   // a string: written "8080"
//   m.Set("args", yaml::Node::Sequence());
//   m.Find("args")->Push(yaml::Node::String("-y"));
//   auto text = yaml::Emit(m);   // "name: orvik\nport: \"8080\"\nargs:\n    - -y\n"
//
// What the emitter keeps from the tree: key order, anchors and aliases,
// written tags, comments, and each scalar's recorded style where that style
// can carry its text (else it falls back to double quotes). Block
// collections nest by `indent` spaces; a sequence under a key is indented
// too, and a mapping that is a sequence item continues after "- ". Flow
// collections stay on one line unless something inside carries a comment,
// in which case they are written as blocks so the comment survives.
//
// A string is never written in a form that reads back as another type:
// "true", "123", "null", "1e3", "2024-01-02", "yes" and "" are quoted, and
// text with line breaks is written as a literal block ("|") or escaped.
// Lines are never wrapped.
//
// Errors: invalid UTF-8 in a scalar or comment, an anchor or alias name
// that cannot be written, a mapping with an odd number of children, a
// document nested inside a tree.
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/yaml/node.h"

namespace orvik::yaml {

struct EmitOptions {
  // indent is the number of spaces per nesting level, 2 to 9.
  int indent = 4;
};

// Emit writes one node: a document (its comments, root and foot comments)
// or any other node as the root of a document. The text ends with a line
// break unless it is empty.
base::Result<std::string> Emit(const Node& node, const EmitOptions& options = {});

// EmitStream writes several documents separated by "---" lines.
base::Result<std::string> EmitStream(const std::vector<Node>& documents,
                                     const EmitOptions& options = {});

}  // namespace orvik::yaml
