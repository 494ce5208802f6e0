// Syntax tree of Rego modules, annotated in place by the compiler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/rego/value.h"

namespace orvik::rego::internal {

struct Location {
  std::shared_ptr<const std::string> file;
  int line = 0;
  int col = 0;
  std::string String() const;
};

struct Term;
struct Expr;
using TermPtr = std::unique_ptr<Term>;
using Body = std::vector<std::unique_ptr<Expr>>;

struct Builtin;
struct FuncNode;
struct DocNode;

enum class TermKind {
  kScalar,       // value
  kVar,          // name; slot after compile
  kRef,          // args[0] head, args[1..] operands
  kArray,        // args
  kSet,          // args
  kObject,       // args: key, value, key, value, ...
  kArrayCompr,   // args[0] head; body
  kSetCompr,     // args[0] head; body
  kObjectCompr,  // args[0] key, args[1] value; body
  kCall,         // name (dotted), args
  // Compiler-produced forms:
  kInput,        // the input document
  kData,         // the data root; doc_node set
};

struct Term {
  TermKind kind;
  Location loc;
  Value value;           // kScalar; any ground term folded by the compiler
  std::string name;      // kVar name; kCall function name
  std::vector<TermPtr> args;
  Body body;             // comprehensions
  int scope_begin = 0, scope_end = 0;  // comprehensions: slots local to it
  // Compiler annotations.
  int slot = -1;                      // kVar
  bool wildcard = false;              // kVar written as _
  bool from_dot = false;              // kScalar written as .name in a ref
  bool ground = false;                // value holds the term's only value
  const Builtin* builtin = nullptr;   // kCall to a built-in
  FuncNode* func = nullptr;           // kCall to a user function
  DocNode* doc = nullptr;             // kData: the node the static prefix reaches
  size_t data_static = 0;             // kRef with kData head: operands consumed by doc

  Term(TermKind k, Location l) : kind(k), loc(l) {}
};

struct With {
  TermPtr target;  // ref or var as written
  TermPtr value;
  Location loc;
  // Compiler annotations.
  enum class Kind { kInput, kData, kFunction } kind = Kind::kInput;
  std::vector<std::string> path;  // below input or data
  const Builtin* builtin = nullptr;  // function targets
  FuncNode* func = nullptr;
  FuncNode* value_func = nullptr;     // replacement is a user function
  const Builtin* value_builtin = nullptr;  // replacement is a built-in
};

enum class ExprKind {
  kTerm,     // a[0]: true unless undefined or false
  kUnify,    // a[0] = a[1]
  kAssign,   // a[0] := a[1]
  kSome,     // declarations only (a: vars)
  kSomeIn,   // a[0] key or null, a[1] value, a[2] collection
  kEvery,    // a[0] key or null, a[1] value, a[2] collection; body
};

struct Expr {
  ExprKind kind;
  Location loc;
  bool negated = false;
  std::vector<TermPtr> a;
  Body body;  // kEvery
  int scope_begin = 0, scope_end = 0;  // kEvery: slots local to the body
  std::vector<With> withs;
  int index = 0;  // position as written (query expression values)
  Expr(ExprKind k, Location l) : kind(k), loc(l) {}
};

enum class RuleKind { kComplete, kSet, kObject, kFunction };

struct Rule {
  Location loc;
  bool is_default = false;
  RuleKind kind = RuleKind::kComplete;
  // Head reference as written (first element a var, then terms).
  std::vector<TermPtr> ref;
  std::vector<TermPtr> params;  // functions
  TermPtr key;    // sets: the member; objects: via ref tail
  TermPtr value;  // complete, object and function values (null: true)
  Body body;
  bool has_body = false;
  bool assign = false;  // value given with := (as opposed to =)
  std::unique_ptr<Rule> else_rule;  // else chain (body and value only)
  // Compiler annotations.
  std::vector<std::string> path;       // full static path from data
  std::vector<Term*> suffix;           // dynamic part of the ref (objects)
  int frame_size = 0;
};

struct Import {
  Location loc;
  std::vector<std::string> path;  // data.x.y or input.x
  std::string alias;
};

// A "# METADATA" comment block and the statement it documents.
struct Annotation {
  Location loc;
  std::string yaml;     // the block's lines without their '#'
  Rule* rule = nullptr;  // null: the package
};

struct Module {
  std::string file;
  std::vector<std::string> package;  // without the leading data
  Location package_loc;
  std::vector<Import> imports;
  std::vector<std::unique_ptr<Rule>> rules;
  std::vector<Annotation> annotations;
};

}  // namespace orvik::rego::internal
