// A compiled set of modules and a query, ready to evaluate.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/rego/internal/ast.h"
#include "lib/rego/value.h"

namespace orvik::rego {
struct EvalOptions;
}

namespace orvik::rego::internal {

// BuiltinError is what a built-in throws on bad operands. With non-strict
// errors the call is undefined; with strict errors evaluation stops.
struct BuiltinError {
  std::string code;  // eval_type_error or eval_builtin_error
  std::string message;
};

class Evaluator;

// BuiltinContext gives built-ins what they need from the running
// evaluation: the clock, the print hook, cancellation.
struct BuiltinContext {
  Evaluator* ev = nullptr;
  const Location* loc = nullptr;
  int64_t NowNs() const;
  void Print(const std::string& msg) const;
  // Memo keeps values for the rest of one evaluation (uuid.rfc4122).
  std::map<std::string, Value>& Memo() const;
};

// Args are the operands of one call. They refer to values that outlive the
// call, so passing them costs no reference counting.
class Args {
 public:
  Args(const Value* const* p, size_t n) : p_(p), n_(n) {}
  const Value& operator[](size_t i) const { return *p_[i]; }
  size_t size() const { return n_; }

 private:
  const Value* const* p_;
  size_t n_;
};

using BuiltinFn = std::optional<Value> (*)(BuiltinContext& ctx, Args args);
// Relations yield any number of results (walk).
using RelationFn = bool (*)(BuiltinContext& ctx, Args args,
                            const std::function<bool(const Value&)>& yield);

struct Builtin {
  std::string name;
  int arity = 0;
  BuiltinFn fn = nullptr;
  RelationFn relation = nullptr;
  // print: an undefined operand is shown as <undefined> instead of making
  // the call undefined.
  bool tolerates_undefined = false;
};

// UndefinedMarker stands for an undefined operand of print.
const Value& UndefinedMarker();

// Registry of every built-in the engine has.
const std::map<std::string, Builtin, std::less<>>& Builtins();

// Type error helpers for built-ins.
[[noreturn]] void ThrowType(std::string_view fn, int operand, std::string_view want, const Value& got);
[[noreturn]] void ThrowBuiltin(std::string_view fn, std::string_view msg);

struct FuncNode {
  std::string name;  // data.pkg.f
  int arity = -1;
  std::vector<Rule*> rules;
  Rule* default_rule = nullptr;
};

struct DocNode {
  int id = 0;
  std::string name;
  Value key;  // name as a string value: the member's key in the document
  std::vector<std::string> path;  // from data
  DocNode* parent = nullptr;
  std::map<std::string, std::unique_ptr<DocNode>, std::less<>> children;
  std::vector<Rule*> complete;    // complete rules (without default)
  Rule* default_rule = nullptr;
  std::vector<Rule*> set_rules;   // partial set rules at this exact path
  std::vector<Rule*> ref_rules;   // rules with a dynamic suffix here
  std::unique_ptr<FuncNode> func;
  std::optional<Value> base;      // base data at this path
  // plain: no base data and no rule with a dynamic suffix here or below,
  // so the document is the children's documents under their names.
  bool plain = false;
  bool HasRules() const { return !complete.empty() || default_rule || !set_rules.empty(); }
};

// What a document's value depends on besides the program itself: nothing,
// some members of the input (by top-level key), or anything (the input as a
// whole, the data root, built-ins that read the clock, randomness or the
// outside world, `with`).
struct NodeDeps {
  bool varying = false;
  std::vector<std::string> input_keys;  // sorted, unique
};

// Values of documents that depend on nothing that changes between
// evaluations but the input members the caller declares stable, kept
// across evaluations of one program: each entry holds the values of those
// members it was computed with and is used only when they are equal.
class SharedNodeCache {
 public:
  struct Entry {
    bool strict = false;                    // computed with strict built-in errors
    std::vector<std::optional<Value>> key;  // the input members, absent as nullopt
    std::optional<Value> value;             // nullopt: undefined
  };
  explicit SharedNodeCache(size_t nodes) : nodes_(nodes) {}
  // Find copies the value computed with the members of input that keys
  // name (as they are now) into out.
  bool Find(int node, bool strict, const Value& input, const std::vector<std::string>& keys,
            std::optional<Value>& out) const;
  void Store(int node, Entry e);

 private:
  // A few configurations per document; the oldest gives way.
  static constexpr size_t kPerNode = 8;
  mutable std::shared_mutex mu_;
  std::vector<std::vector<Entry>> nodes_;
};

struct Program {
  std::vector<std::unique_ptr<Module>> modules;
  std::unique_ptr<DocNode> root;
  int node_count = 0;
  Body query;
  int query_frame = 0;
  std::vector<std::pair<std::string, int>> query_vars;  // named vars, in order of appearance
  std::vector<Body> bodies_keepalive;
  std::vector<NodeDeps> node_deps;  // by DocNode id
  std::unique_ptr<SharedNodeCache> shared_cache;
};

// AnalyzeDeps fills node_deps and sets up the shared cache.
void AnalyzeDeps(Program& p);

}  // namespace orvik::rego::internal
