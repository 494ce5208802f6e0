/*
 * Turns parsed Rego modules and a query into a ready-to-run Program. Compile parses the inputs and
 * then runs the Compiler in a fixed order. BuildTree places every rule on a tree of document nodes
 * and copies base data onto it. CompileModules reads METADATA blocks and resolves each rule's
 * names into frame slots, data references and calls. CheckRecursion rejects dependency cycles.
 * CompileQuery resolves the query the same way. Resolution relies on the tree and on roots_, and
 * the recursion check relies on the doc and func links that resolution sets. The first problem
 * found is thrown as a CompileFailure and returned as an error.
 */
#include "lib/rego/internal/compiler.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "lib/rego/errors.h"
#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/parser.h"

namespace orvik::rego::internal {

namespace {

// Thrown by Fail and caught only in Compile, which turns its code, location and message into the
// returned error; no check recovers, so the first failure ends the whole compile.
struct CompileFailure {
  Location loc;
  std::string code;
  std::string message;
};

// Every compile check reports through this throw, so code after a failing check never runs.
[[noreturn]] void Fail(const Location& loc, std::string code, std::string msg) {
  throw CompileFailure{loc, std::move(code), std::move(msg)};
}

// Builds the string key used by roots_ and the metadata maps: {"a","b"} gives "data.a.b" and an
// empty path gives "data".
std::string JoinPath(const std::vector<std::string>& p) {
  std::string s = "data";
  for (const auto& e : p) {
    s += ".";
    s += e;
  }
  return s;
}

// Always returns at least one element: "data.x.f" gives {"data","x","f"}, "" gives {""}, and
// "a..b" keeps the empty middle part.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t d = s.find('.', start);
    out.push_back(s.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) break;
    start = d + 1;
  }
  return out;
}

// Only string scalars count as static keys; they alone extend static paths in rule heads, data
// references, with targets and function names.
bool IsStaticKey(const Term& t) { return t.kind == TermKind::kScalar && t.value.is_string(); }

// One lexical level of variable names mapped to frame slots; Find walks outward through parents
// and returns -1 when no level has the name.
struct Scope {
  std::map<std::string, int> vars;
  // Only this level is checked, so the same name may be assigned again with := in a nested scope.
  std::set<std::string> assigned;  // declared with :=
  Scope* parent = nullptr;
  int Find(const std::string& n) const {
    for (const Scope* s = this; s; s = s->parent) {
      auto it = s->vars.find(n);
      if (it != s->vars.end()) return it->second;
    }
    return -1;
  }
};

// Per-module resolution context.
struct ModuleCtx {
  // The module being compiled; the query context leaves this null.
  Module* module = nullptr;
  // Package path without the leading "data".
  std::vector<std::string> package;
  // Names of the first head element of every rule in this package, shared with roots_; the query
  // points this at an empty set.
  const std::set<std::string>* roots = nullptr;
  std::map<std::string, std::vector<std::string>> imports;  // alias -> path (first element data or input)
};

class Compiler {
 public:
  // Keeps references only, so prog and caps must outlive the Compiler.
  Compiler(Program& prog, const Capabilities& caps) : prog_(prog), caps_(caps) {}

  // Must run first: it creates the root and one node per package and rule path, fills roots_, then
  // checks conflicts, copies base data down and marks plain nodes, each over the finished tree.
  void BuildTree(const std::optional<Value>& data) {
    prog_.root = std::make_unique<DocNode>();
    prog_.root->id = prog_.node_count++;
    if (data) prog_.root->base = *data;
    for (auto& m : prog_.modules) {
      // Creates the package node even when the module has no rules, so the package path exists in
      // the tree.
      DocNode* pkg = Ensure(m->package);
      (void)pkg;
      // Modules of the same package write into one set, so a rule name from any of them is global
      // in all of them.
      auto& roots = roots_[JoinPath(m->package)];
      for (auto& r : m->rules) {
        roots.insert(r->ref[0]->name);
        Place(*m, *r);
      }
    }
    // Conflict checks wait until every module is placed, because clashing rules may come from
    // different modules.
    Check(prog_.root.get());
    AttachBase(prog_.root.get());
    // Runs after AttachBase because whether a node is plain depends on the base data it received.
    MarkPlain(prog_.root.get());
  }

  // ---- metadata annotations ----

  // The annotation object of one METADATA block, with its scope.
  Value ReadAnnotation(const Annotation& a) {
    // Parses one block, checks each known key and normalises authors and related_resources; any
    // unknown key or wrong type fails with rego_parse_error, and the scope is added at the end.
    auto doc = ParseYAML(a.yaml);
    if (!doc || (!doc->is_object() && !doc->is_null())) {
      Fail(a.loc, "rego_parse_error", "yaml: invalid metadata block");
    }
    std::vector<std::pair<Value, Value>> out;
    // Without an explicit scope key, a block on a rule gets rule scope and any other block gets
    // package scope.
    std::string scope = a.rule ? "rule" : "package";
    // Requires a YAML list and maps each element through convert; a non-list fails with a message
    // naming the key.
    auto list_of = [&](const Value& v, const char* key, auto convert) {
      if (!v.is_array()) Fail(a.loc, "rego_parse_error", fmt::format("invalid {}: expected a list", key));
      std::vector<Value> items;
      for (const Value& e : v.items()) items.push_back(convert(e));
      return Value::Array(std::move(items));
    };
    for (const auto& [k, v] : doc->members()) {
      // Non-string YAML keys are turned into text so an unknown key can still be named in the
      // error.
      std::string key = k.is_string() ? k.as_string() : k.ToString();
      if (key == "scope") {
        if (!v.is_string()) Fail(a.loc, "rego_parse_error", "invalid annotation scope: expected a string");
        scope = v.as_string();
      } else if (key == "title" || key == "description") {
        if (!v.is_string()) Fail(a.loc, "rego_parse_error", fmt::format("invalid {}: expected a string", key));
        out.emplace_back(k, v);
      } else if (key == "authors") {
        // Objects are kept as they are; strings are split into name and email, for example "A <b>"
        // gives name "A" and email "b", "<b>" gives only an email, and an empty string gives an
        // empty object.
        out.emplace_back(k, list_of(v, "authors", [&](const Value& e) -> Value {
                           if (e.is_object()) return e;
                           if (!e.is_string()) Fail(a.loc, "rego_parse_error", "invalid authors: expected a string or object");
                           // "Name <email>", "Name" or "<email>".
                           std::string t = e.as_string(), name = t, email;
                           // Only a string ending in '>' with a '<' before it has an email part;
                           // anything else is taken whole as the name.
                           if (size_t lt = t.rfind('<'); lt != std::string::npos && t.ends_with('>')) {
                             // The length t.size() - lt - 2 drops both angle brackets: for "A
                             // <b>", lt is 2 and the email is the single character at 3.
                             email = t.substr(lt + 1, t.size() - lt - 2);
                             name = t.substr(0, lt);
                             while (!name.empty() && name.back() == ' ') name.pop_back();
                           }
                           std::vector<std::pair<Value, Value>> m;
                           if (!name.empty()) m.emplace_back(Value::String("name"), Value::String(name));
                           if (!email.empty()) m.emplace_back(Value::String("email"), Value::String(email));
                           return Value::Object(std::move(m));
                         }));
      } else if (key == "related_resources") {
        out.emplace_back(k, list_of(v, "related_resources", [&](const Value& e) -> Value {
                           if (e.is_object()) return e;
                           if (!e.is_string()) Fail(a.loc, "rego_parse_error", "invalid related_resources: expected a string or object");
                           // A bare string becomes {"ref": string}.
                           return Value::Object({{Value::String("ref"), e}});
                         }));
      } else if (key == "organizations") {
        // Organization entries are copied without checking their type.
        out.emplace_back(k, list_of(v, "organizations", [](const Value& e) { return e; }));
      } else if (key == "custom") {
        // A null custom value is accepted but left out of the result.
        if (!v.is_object() && !v.is_null()) Fail(a.loc, "rego_parse_error", "invalid custom: expected an object");
        if (v.is_object()) out.emplace_back(k, v);
      } else if (key == "schemas" || key == "entrypoint") {
        // Schemas and entrypoint values are copied without validation.
        out.emplace_back(k, v);
      } else {
        Fail(a.loc, "rego_parse_error", fmt::format("invalid annotation key {}", key));
      }
    }
    // Rule blocks accept rule or document scope and package blocks accept package or subpackages;
    // a wrong or unknown scope is reported with the target it would need, so an unknown scope
    // names a package.
    bool ok = a.rule ? scope == "rule" || scope == "document" : scope == "package" || scope == "subpackages";
    if (!ok) {
      Fail(a.loc, "rego_parse_error",
           fmt::format("annotation scope '{}' must be applied to {}", scope,
                       scope == "rule" || scope == "document" ? "rule" : "package"));
    }
    // The scope key is added only here, never from the YAML loop, so each result has exactly one
    // scope entry and it comes last.
    out.emplace_back(Value::String("scope"), Value::String(scope));
    return Value::Object(std::move(out));
  }

  // Stores each block by scope: rule blocks by rule, document blocks by the rule's tree path, and
  // package or subpackage blocks by package path; a later block with the same key replaces an
  // earlier one.
  void ReadAnnotations() {
    for (auto& m : prog_.modules) {
      for (const Annotation& a : m->annotations) {
        Value v = ReadAnnotation(a);
        const std::string& scope = v.Find("scope")->as_string();
        if (scope == "rule") {
          rule_meta_[a.rule] = v;
        } else if (scope == "document") {
          // a.rule->path is set by Place, so this needs BuildTree to have run.
          doc_meta_[JoinPath(a.rule->path)] = v;
        } else if (scope == "package") {
          pkg_meta_[JoinPath(m->package)] = v;
        } else {
          subpkg_meta_[JoinPath(m->package)] = v;
        }
      }
    }
  }

  // Gives a path as a list of strings without the "data" prefix, for example {"a","b"} gives
  // ["a","b"].
  static Value PathValue(const std::vector<std::string>& p) {
    std::vector<Value> v;
    for (const auto& e : p) v.push_back(Value::String(e));
    return Value::Array(std::move(v));
  }

  // What rego.metadata.rule() and rego.metadata.chain() give inside the
  // rule being compiled: they depend only on where the call is written.
  Value RuleMetadata() const {
    // In the query there is no current rule, so the result is an empty object; a rule-scope block
    // takes priority over a document-scope block for the rule's path.
    if (!cur_rule_) return Value::EmptyObject();
    if (auto it = rule_meta_.find(cur_rule_); it != rule_meta_.end()) return it->second;
    if (auto it = doc_meta_.find(JoinPath(cur_rule_->path)); it != doc_meta_.end()) return it->second;
    return Value::EmptyObject();
  }

  // Lists the current rule first, with annotations only if it has any, then goes outward through
  // the package prefixes from longest to shortest. A package-scope block counts only at the full
  // package, while subpackage blocks count at every prefix. For package a.b the keys are data.a.b
  // (package, then subpackages), data.a and data.
  Value ChainMetadata() const {
    std::vector<Value> chain;
    auto entry = [](const std::vector<std::string>& path, const Value* ann) {
      std::vector<std::pair<Value, Value>> m{{Value::String("path"), PathValue(path)}};
      if (ann) m.emplace_back(Value::String("annotations"), *ann);
      return Value::Object(std::move(m));
    };
    if (cur_rule_) {
      Value r = RuleMetadata();
      chain.push_back(entry(cur_rule_->path, r.members().empty() ? nullptr : &r));
    }
    // The query context has an empty package, so in the query only the "data" key is checked.
    std::vector<std::string> pkg = ctx_ ? ctx_->package : std::vector<std::string>{};
    // The loop counts n from pkg.size() down to 0, including 0, so the empty prefix "data" is
    // visited last.
    for (size_t n = pkg.size() + 1; n-- > 0;) {
      std::vector<std::string> prefix(pkg.begin(), pkg.begin() + static_cast<std::ptrdiff_t>(n));
      std::string key = JoinPath(prefix);
      if (n == pkg.size()) {
        if (auto it = pkg_meta_.find(key); it != pkg_meta_.end()) chain.push_back(entry(prefix, &it->second));
      }
      if (auto it = subpkg_meta_.find(key); it != subpkg_meta_.end()) chain.push_back(entry(prefix, &it->second));
    }
    return Value::Array(std::move(chain));
  }

  // Annotations are read first so that metadata calls folded during resolution can see them; each
  // module then gets its own import table and roots before its rules are compiled.
  void CompileModules() {
    ReadAnnotations();
    for (auto& m : prog_.modules) {
      ModuleCtx mc;
      mc.module = m.get();
      mc.package = m->package;
      mc.roots = &roots_[JoinPath(m->package)];
      for (auto& im : m->imports) {
        // Imports under future and rego are never turned into aliases.
        if (im.path[0] == "future" || im.path[0] == "rego") continue;
        // Without an explicit alias, the last path element names the import, so an import of
        // data.lib.x is used as x.
        std::string alias = im.alias.empty() ? im.path.back() : im.alias;
        // input and data are already global names, so importing them alone binds nothing.
        if (im.path.size() == 1 && im.alias.empty()) continue;  // import input / import data
        mc.imports[alias] = im.path;
      }
      // ctx_ points at a local and is cleared after each module, so it never outlives mc.
      ctx_ = &mc;
      for (auto& r : m->rules) CompileRule(*r);
      ctx_ = nullptr;
    }
  }

  // A rule or function that depends on itself, directly or through others,
  // is an error before evaluation starts.
  void CheckRecursion() {
    // Colour 0 means not yet visited, 1 means on the current DFS stack, and 2 means finished;
    // reaching colour 1 again closes a cycle.
    struct Vertex {
      std::string name;
      Location loc;
      std::vector<const void*> deps;
      int color = 0;
    };
    // Keyed by DocNode or FuncNode pointers, which are the same pointers TermDeps and ExprDeps
    // report, so a node's document and its function are separate vertices.
    std::map<const void*, Vertex> graph;
    std::vector<const void*> order;  // tree order, so reports are stable
    // Adds one vertex per node with document rules, whose deps merge those of all its complete,
    // default, set and ref rules, plus one vertex for a function at the node.
    std::function<void(DocNode*)> add_nodes = [&](DocNode* n) {
      std::vector<Rule*> rules = n->complete;
      if (n->default_rule) rules.push_back(n->default_rule);
      rules.insert(rules.end(), n->set_rules.begin(), n->set_rules.end());
      rules.insert(rules.end(), n->ref_rules.begin(), n->ref_rules.end());
      if (!rules.empty()) {
        order.push_back(n);
        Vertex& v = graph[n];
        v.name = JoinPath(n->path);
        v.loc = rules[0]->loc;
        for (Rule* r : rules) RuleDeps(*r, v.deps);
      }
      if (n->func) {
        order.push_back(n->func.get());
        Vertex& v = graph[n->func.get()];
        v.name = n->func->name;
        std::vector<Rule*> fr = n->func->rules;
        if (n->func->default_rule) fr.push_back(n->func->default_rule);
        if (!fr.empty()) v.loc = fr[0]->loc;
        for (Rule* r : fr) RuleDeps(*r, v.deps);
      }
      for (auto& [k, c] : n->children) add_nodes(c.get());
    };
    // Dependency links come from t->doc and t->func, which resolution fills in, so this must
    // follow CompileModules.
    add_nodes(prog_.root.get());
    std::vector<const void*> stack;
    std::function<void(const void*)> visit = [&](const void* key) {
      auto it = graph.find(key);
      // A dependency with no vertex here carries no rules and cannot be part of a cycle.
      if (it == graph.end()) return;
      Vertex& v = it->second;
      if (v.color == 2) return;
      // The reported path runs from the first stack entry of the repeated vertex: if p.a uses p.b
      // and p.b uses p.a, the message reads "data.p.a -> data.p.b -> data.p.a".
      if (v.color == 1) {
        std::string path;
        auto start = std::find(stack.begin(), stack.end(), key);
        for (auto s = start; s != stack.end(); ++s) path += graph[*s].name + " -> ";
        path += v.name;
        Fail(v.loc, "rego_recursion_error", fmt::format("rule {} is recursive: {}", v.name, path));
      }
      v.color = 1;
      stack.push_back(key);
      for (const void* d : v.deps) visit(d);
      stack.pop_back();
      v.color = 2;
    };
    // Starting points follow the order in which add_nodes found them, so the same program always
    // reports the same cycle.
    for (const void* k : order) visit(k);
  }

  // Nodes with rules at or below n (what reading n's document evaluates).
  void RuleNodesUnder(DocNode* n, std::vector<const void*>& out) {
    if (n->HasRules() || !n->ref_rules.empty()) out.push_back(n);
    for (auto& [k, c] : n->children) RuleNodesUnder(c.get(), out);
  }

  // Appends the vertices a term reads: user functions it calls, and rule nodes reached through
  // data, including inside comprehension bodies.
  void TermDeps(const Term* t, std::vector<const void*>& out) {
    if (!t) return;
    switch (t->kind) {
      // A bare data reference reads the whole tree.
      case TermKind::kData: RuleNodesUnder(prog_.root.get(), out); return;
      case TermKind::kRef:
        if (t->args[0]->kind == TermKind::kData) {
          // doc and data_static come from AnnotateData: the deepest node reached and how many
          // static keys it used.
          DocNode* n = t->doc;
          size_t next = 1 + t->data_static;
          // If that node has rules, the dependency is on the node itself. If the next key is a
          // static string that AnnotateData could not follow, the path is in base data. Otherwise,
          // with a variable key or no more keys, every rule node below may be read. For example
          // data.p.q[x] with rules under q.r and q.s depends on both.
          if (n->HasRules() || !n->ref_rules.empty()) {
            out.push_back(n);
          } else if (next < t->args.size() && IsStaticKey(*t->args[next])) {
            // The path leaves the rules for base data.
          } else {
            RuleNodesUnder(n, out);
          }
          // Operands can hold their own data references or calls, for example the key in
          // data.p.q[data.k].
          for (size_t i = 1; i < t->args.size(); ++i) TermDeps(t->args[i].get(), out);
          return;
        }
        break;
      case TermKind::kCall:
        // Built-ins add no vertex; only user functions can take part in a cycle.
        if (t->func) out.push_back(t->func);
        break;
      default: break;
    }
    // References headed by input or a local variable fall through here, as do all other kinds, so
    // their operands and nested bodies are still searched.
    for (auto& a : t->args) TermDeps(a.get(), out);
    for (auto& e : t->body) ExprDeps(*e, out);
  }

  // A with replacement that names a user function counts as a call to it.
  void ExprDeps(const Expr& e, std::vector<const void*>& out) {
    for (auto& a : e.a) TermDeps(a.get(), out);
    for (auto& b : e.body) ExprDeps(*b, out);
    for (auto& w : e.withs) {
      TermDeps(w.value.get(), out);
      if (w.value_func) out.push_back(w.value_func);
    }
  }

  // The else chain shares one vertex, so the bodies, values and keys of every branch are added,
  // together with the head's parameters and variable suffix.
  void RuleDeps(const Rule& r, std::vector<const void*>& out) {
    for (const Rule* b = &r; b; b = b->else_rule.get()) {
      for (auto& e : b->body) ExprDeps(*e, out);
      TermDeps(b->value.get(), out);
      TermDeps(b->key.get(), out);
    }
    for (auto& p : r.params) TermDeps(p.get(), out);
    for (const Term* s : r.suffix) TermDeps(s, out);
  }

  // The query has no package rules and no imports, so only input and data are global and every
  // other name becomes a query slot in a fresh frame that starts at 0.
  void CompileQuery(Body& body) {
    static const std::set<std::string> kNoRoots;
    ModuleCtx mc;
    mc.roots = &kNoRoots;
    ctx_ = &mc;
    frame_ = 0;
    Scope root;
    scope_ = &root;
    CompileBody(body);
    // Nothing is bound before the query runs, so every input of its expressions must come from an
    // earlier expression.
    std::vector<char> bound(static_cast<size_t>(frame_), 0);
    OrderBody(body, bound);
    prog_.query_frame = frame_;
    // Named variables of the query, in order of first appearance.
    std::vector<std::pair<int, std::string>> named;
    for (auto& [n, s] : root.vars) {
      if (n != "_" && n.rfind("__", 0) != 0) named.emplace_back(s, n);
    }
    // Slots are handed out in increasing order as names are first declared, so sorting by slot
    // gives first appearance; names inside comprehensions live in inner scopes and are not listed.
    std::sort(named.begin(), named.end());
    for (auto& [s, n] : named) prog_.query_vars.emplace_back(n, s);
    scope_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  // Walks from the root, creating missing children with a fresh id, key and full path; an empty
  // path returns the root.
  DocNode* Ensure(const std::vector<std::string>& path) {
    DocNode* n = prog_.root.get();
    for (const auto& p : path) {
      auto it = n->children.find(p);
      if (it == n->children.end()) {
        auto c = std::make_unique<DocNode>();
        c->id = prog_.node_count++;
        c->name = p;
        c->key = Value::String(p);
        c->parent = n;
        c->path = n->path;
        c->path.push_back(p);
        it = n->children.emplace(p, std::move(c)).first;
      }
      n = it->second.get();
    }
    return n;
  }

  // Like Ensure but creates nothing; returns null as soon as one segment is missing.
  DocNode* FindNode(const std::vector<std::string>& path) const {
    DocNode* n = prog_.root.get();
    for (const auto& p : path) {
      auto it = n->children.find(p);
      if (it == n->children.end()) return nullptr;
      n = it->second.get();
    }
    return n;
  }

  // The tree path is the package, the head name and the leading static string keys; everything
  // from the first non-static key on, including later static keys, becomes the suffix. A head p,
  // "q", x, "r" in package a gets path [a,p,q] and suffix [x,"r"].
  void Place(Module& m, Rule& r) {
    std::vector<std::string> path = m.package;
    path.push_back(r.ref[0]->name);
    size_t i = 1;
    for (; i < r.ref.size() && IsStaticKey(*r.ref[i]); ++i) path.push_back(r.ref[i]->value.as_string());
    r.path = path;
    // The suffix holds raw pointers into r.ref, so anything that replaces those terms must rebuild
    // it.
    for (size_t j = i; j < r.ref.size(); ++j) r.suffix.push_back(r.ref[j].get());
    // Else branches take the head's path and kind; this runs again after the kind is changed below
    // so they stay in step.
    auto set_else_paths = [&](Rule& head) {
      for (Rule* e = head.else_rule.get(); e; e = e->else_rule.get()) {
        e->path = head.path;
        e->kind = head.kind;
      }
    };
    set_else_paths(r);
    // Functions must have a plain name. The first definition fixes the arity, every later one must
    // match it, and at most one default is allowed.
    if (r.kind == RuleKind::kFunction) {
      if (!r.suffix.empty()) Fail(r.loc, "rego_parse_error", "function name must be a plain reference");
      DocNode* n = Ensure(path);
      if (!n->func) {
        n->func = std::make_unique<FuncNode>();
        n->func->name = JoinPath(path);
        n->func->arity = static_cast<int>(r.params.size());
      } else if (n->func->arity != static_cast<int>(r.params.size())) {
        Fail(r.loc, "rego_type_error", fmt::format("conflicting rules {} found", n->func->name));
      }
      if (r.is_default) {
        if (n->func->default_rule) Fail(r.loc, "rego_type_error", fmt::format("multiple default rules {} found", n->func->name));
        n->func->default_rule = &r;
      } else {
        n->func->rules.push_back(&r);
      }
      return;
    }
    // Set rules with a variable suffix are stored as ref rules.
    if (r.kind == RuleKind::kSet) {
      DocNode* n = Ensure(path);
      if (r.suffix.empty()) {
        n->set_rules.push_back(&r);
      } else {
        n->ref_rules.push_back(&r);
      }
      return;
    }
    DocNode* n = Ensure(path);
    // Other rules without a suffix become complete rules (one optional default each); with a
    // suffix they become object rules, which cannot be default.
    if (r.suffix.empty()) {
      r.kind = RuleKind::kComplete;
      set_else_paths(r);
      if (r.is_default) {
        if (n->default_rule) Fail(r.loc, "rego_type_error", fmt::format("multiple default rules {} found", JoinPath(path)));
        n->default_rule = &r;
      } else {
        n->complete.push_back(&r);
      }
    } else {
      if (r.is_default) Fail(r.loc, "rego_type_error", "default rules must not have variables in their reference");
      r.kind = RuleKind::kObject;
      set_else_paths(r);
      n->ref_rules.push_back(&r);
    }
  }

  // Rejects complete and set rules on the same node, a function next to any rule, and a complete
  // or set document with rules anywhere below it; ref rules alone may have rules below them.
  void Check(DocNode* n) {
    bool complete = !n->complete.empty() || n->default_rule;
    bool set = !n->set_rules.empty();
    // The first rule found gives the error location; it is never null when a check below fails,
    // since each failing case needs at least one rule.
    const Rule* any = !n->complete.empty() ? n->complete[0]
                      : n->default_rule    ? n->default_rule
                      : set                ? n->set_rules[0]
                      : !n->ref_rules.empty() ? n->ref_rules[0]
                                              : nullptr;
    if ((complete && set) || (n->func && any)) {
      Fail(any->loc, "rego_type_error", fmt::format("conflicting rules {} found", JoinPath(n->path)));
    }
    if ((complete || set) && !n->children.empty()) {
      for (auto& [k, c] : n->children) {
        if (HasAnyRule(c.get())) {
          Fail(any->loc, "rego_type_error", fmt::format("rule {} conflicts with {}", JoinPath(n->path), JoinPath(c->path)));
        }
      }
    }
    for (auto& [k, c] : n->children) Check(c.get());
  }

  // True when n or any descendant has document rules, ref rules or a function.
  static bool HasAnyRule(const DocNode* n) {
    if (n->HasRules() || !n->ref_rules.empty() || n->func) return true;
    for (auto& [k, c] : n->children) {
      if (HasAnyRule(c.get())) return true;
    }
    return false;
  }

  // A node is plain only if neither it nor any descendant has base data or ref rules.
  static bool MarkPlain(DocNode* n) {
    bool plain = !n->base && n->ref_rules.empty();
    // The child call comes first so every child is marked even after plain has become false.
    for (auto& [k, c] : n->children) plain = MarkPlain(c.get()) && plain;
    n->plain = plain;
    return plain;
  }

  // Copies the matching part of the parent's base data onto each child that exists in the tree; a
  // child with no matching key keeps no base, and nothing below it is visited.
  void AttachBase(DocNode* n) {
    if (!n->base) return;
    for (auto& [k, c] : n->children) {
      if (const Value* v = n->base->Find(k)) {
        c->base = *v;
        AttachBase(c.get());
      }
    }
  }

  // ---- slots and scopes ----

  int NewSlot(const std::string& name, Scope* s) {
    int slot = frame_++;
    if (name != "_") s->vars[name] = slot;
    return slot;
  }

  // Names bound as locals: declared ones, and every other name that is not
  // a global, found outside nested bodies.
  void DeclarePattern(Term* t, bool assign) {
    // Gives a slot to each variable in a pattern: array elements and object values, never object
    // keys. With assign set, repeating := for a name in the same scope fails, as does assigning to
    // anything that is not a variable, array or object.
    if (!t) return;
    switch (t->kind) {
      case TermKind::kVar:
        if (t->name == "_") return;
        if (assign) {
          if (scope_->assigned.count(t->name)) Fail(t->loc, "rego_compile_error", fmt::format("var {} assigned above", t->name));
          scope_->assigned.insert(t->name);
        }
        // A name already in this scope keeps its slot; one only in an outer scope gets a new slot
        // here, which shadows it.
        if (!scope_->vars.count(t->name)) NewSlot(t->name, scope_);
        return;
      case TermKind::kArray:
        for (auto& a : t->args) DeclarePattern(a.get(), assign);
        return;
      case TermKind::kObject:
        for (size_t i = 1; i < t->args.size(); i += 2) DeclarePattern(t->args[i].get(), assign);
        return;
      default:
        if (assign) Fail(t->loc, "rego_compile_error", "cannot assign to " + KindName(*t));
        return;
    }
  }

  // Names the term kind in "cannot assign to" errors; strings say "string" and other scalars use
  // their value's type name.
  static std::string KindName(const Term& t) {
    switch (t.kind) {
      case TermKind::kRef: return "ref";
      case TermKind::kCall: return "call";
      case TermKind::kScalar: return t.value.is_string() ? "string" : std::string(t.value.TypeName());
      case TermKind::kSet: return "set";
      default: return "term";
    }
  }

  // Global names are input, data, import aliases and rule names of the current package; they
  // resolve to references, not slots.
  bool IsGlobalName(const std::string& n) const {
    return n == "input" || n == "data" || ctx_->imports.count(n) || ctx_->roots->count(n);
  }

  // Gives a slot to every free name that is not yet in scope and not global. Comprehension bodies
  // are skipped because they open their own scope; a call's name is not a variable, so only its
  // arguments are searched.
  void CollectNames(Term* t) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::kVar:
        if (t->name != "_" && scope_->Find(t->name) < 0 && !IsGlobalName(t->name)) NewSlot(t->name, scope_);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr: return;
      case TermKind::kCall:
        for (auto& a : t->args) CollectNames(a.get());
        return;
      default:
        for (auto& a : t->args) CollectNames(a.get());
    }
  }

  // The first pass declares := targets, some variables and some-in variables. The second pass
  // gives slots to the remaining free names. Every slot of the body's scope therefore exists
  // before resolution, so a name used in several expressions resolves to one slot whatever its
  // position.
  void PreDeclare(Body& body) {
    for (auto& e : body) {
      switch (e->kind) {
        case ExprKind::kAssign: DeclarePattern(e->a[0].get(), true); break;
        case ExprKind::kSome:
          for (auto& v : e->a) {
            // Unlike :=, some always creates a new slot, even when the name is already in scope.
            if (v->name != "_" ) NewSlot(v->name, scope_);
          }
          break;
        case ExprKind::kSomeIn:
          // some x in xs declares fresh locals even when outer ones exist.
          DeclareFresh(e->a[0].get());
          DeclareFresh(e->a[1].get());
          break;
        default: break;
      }
    }
    for (auto& e : body) {
      if (e->kind == ExprKind::kSome || e->kind == ExprKind::kEvery) {
        // An every expression shares only its domain with the outer scope; its key, value and body
        // are handled in their own scope by CompileExpr.
        if (e->kind == ExprKind::kEvery) CollectNames(e->a[2].get());
        continue;
      }
      if (e->kind == ExprKind::kSomeIn) {
        CollectNames(e->a[2].get());
        continue;
      }
      for (auto& t : e->a) CollectNames(t.get());
      for (auto& w : e->withs) {
        // A with value that names a function must not become a local variable, or the later lookup
        // in CompileWith would see it as a local.
        if (!NamesFunction(*w.value)) CollectNames(w.value.get());
      }
    }
  }

  // A with replacement written as a function or built-in name.
  bool NamesFunction(const Term& v) {
    // Builds a dotted name from a variable or from a variable-headed reference with only string
    // keys; any other shape cannot name a function.
    std::string name;
    if (v.kind == TermKind::kVar) {
      name = v.name;
    } else if (v.kind == TermKind::kRef && v.args[0]->kind == TermKind::kVar) {
      name = v.args[0]->name;
      for (size_t i = 1; i < v.args.size(); ++i) {
        if (!IsStaticKey(*v.args[i])) return false;
        name += "." + v.args[i]->value.as_string();
      }
    } else {
      return false;
    }
    // A local variable of that name takes priority over any function.
    if (scope_->Find(name) >= 0) return false;
    Callee c = LookupCallee(name);
    // Built-ins reached through a data path do not count, so data.x.count never means the built-in
    // count.
    return c.func || (c.builtin && !c.known_path);
  }

  // Unlike DeclarePattern, always creates new slots, so outer variables of the same name are
  // shadowed; in anything that is not a variable, array or object, only free names are collected.
  void DeclareFresh(Term* t) {
    if (!t) return;
    if (t->kind == TermKind::kVar) {
      if (t->name != "_") NewSlot(t->name, scope_);
      return;
    }
    if (t->kind == TermKind::kArray) {
      for (auto& a : t->args) DeclareFresh(a.get());
    } else if (t->kind == TermKind::kObject) {
      for (size_t i = 1; i < t->args.size(); i += 2) DeclareFresh(t->args[i].get());
    } else {
      for (auto& a : t->args) CollectNames(a.get());
    }
  }

  // ---- term resolution ----

  TermPtr PathRef(const std::vector<std::string>& path, const Location& loc) {
    // path[0] is data or input.
    auto head = std::make_unique<Term>(path[0] == "input" ? TermKind::kInput : TermKind::kData, loc);
    if (path.size() == 1) return head;
    auto ref = std::make_unique<Term>(TermKind::kRef, loc);
    ref->args.push_back(std::move(head));
    for (size_t i = 1; i < path.size(); ++i) {
      auto k = std::make_unique<Term>(TermKind::kScalar, loc);
      k->value = Value::String(path[i]);
      k->ground = true;
      ref->args.push_back(std::move(k));
    }
    return ref;
  }

  // Tries in order: a new wildcard slot, a local slot, input, data, an import alias, then a rule
  // of the current package as data.<package>.<name>; anything else gets a new local slot. Locals
  // therefore shadow every global.
  void ResolveVar(TermPtr& t) {
    if (t->name == "_") {
      t->slot = NewSlot("_", scope_);
      t->wildcard = true;
      return;
    }
    int s = scope_->Find(t->name);
    if (s >= 0) {
      t->slot = s;
      return;
    }
    if (t->name == "input") {
      // The term itself is replaced, so raw pointers to the old term become invalid.
      t = std::make_unique<Term>(TermKind::kInput, t->loc);
      return;
    }
    if (t->name == "data") {
      t = std::make_unique<Term>(TermKind::kData, t->loc);
      return;
    }
    auto im = ctx_->imports.find(t->name);
    if (im != ctx_->imports.end()) {
      t = PathRef(im->second, t->loc);
      // Only imports into data are matched against the tree; imports of input paths need no
      // annotation.
      if (t->kind == TermKind::kRef && t->args[0]->kind == TermKind::kData) AnnotateData(*t);
      return;
    }
    if (ctx_->roots->count(t->name)) {
      std::vector<std::string> p{"data"};
      p.insert(p.end(), ctx_->package.begin(), ctx_->package.end());
      p.push_back(t->name);
      t = PathRef(p, t->loc);
      AnnotateData(*t);
      return;
    }
    t->slot = NewSlot(t->name, scope_);
  }

  // Turns names into slots or global references in place, links data references to tree nodes and
  // calls to their targets, and folds constant collections.
  void Resolve(TermPtr& t) {
    switch (t->kind) {
      case TermKind::kScalar: t->ground = true; return;
      case TermKind::kVar: ResolveVar(t); return;
      case TermKind::kInput:
      case TermKind::kData: return;
      case TermKind::kRef: {
        Resolve(t->args[0]);
        for (size_t i = 1; i < t->args.size(); ++i) Resolve(t->args[i]);
        // A head that resolved to a reference (import alias or package rule) is flattened: q[x] in
        // package p becomes data, "p", "q", x before AnnotateData runs.
        if (t->args[0]->kind == TermKind::kRef) {
          // Splice the expanded head: data.pkg.x[...] stays one reference.
          TermPtr head = std::move(t->args[0]);
          std::vector<TermPtr> args = std::move(head->args);
          for (size_t i = 1; i < t->args.size(); ++i) args.push_back(std::move(t->args[i]));
          t->args = std::move(args);
        }
        if (t->args[0]->kind == TermKind::kData) AnnotateData(*t);
        return;
      }
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject: {
        bool ground = true;
        for (auto& a : t->args) {
          Resolve(a);
          ground = ground && a->ground;
        }
        // A collection whose elements are all ground gets a constant value and is itself marked
        // ground.
        if (ground) Fold(*t);
        return;
      }
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr: {
        Scope inner;
        inner.parent = scope_;
        Scope* saved = scope_;
        scope_ = &inner;
        // scope_begin and scope_end enclose the slots created inside, which lets ClosureVars tell
        // the comprehension's own variables from outer ones.
        t->scope_begin = frame_;
        // Head names are collected before the body is compiled so the head shares slots with the
        // body; the head is resolved after the body for the same reason.
        PreDeclare(t->body);
        for (auto& h : t->args) CollectNames(h.get());
        CompileBody(t->body, true);
        for (auto& h : t->args) Resolve(h);
        t->scope_end = frame_;
        scope_ = saved;
        return;
      }
      case TermKind::kCall: ResolveCall(t); return;
    }
  }

  // Object arguments alternate key and value, so [k1, v1, k2, v2] gives {k1: v1, k2: v2}; a
  // trailing unpaired argument would be ignored.
  void Fold(Term& t) {
    switch (t.kind) {
      case TermKind::kArray: {
        std::vector<Value> v;
        for (auto& a : t.args) v.push_back(a->value);
        t.value = Value::Array(std::move(v));
        break;
      }
      case TermKind::kSet: {
        std::vector<Value> v;
        for (auto& a : t.args) v.push_back(a->value);
        t.value = Value::Set(std::move(v));
        break;
      }
      case TermKind::kObject: {
        std::vector<std::pair<Value, Value>> v;
        for (size_t i = 0; i + 1 < t.args.size(); i += 2) v.emplace_back(t.args[i]->value, t.args[i + 1]->value);
        t.value = Value::Object(std::move(v));
        break;
      }
      default: return;
    }
    t.ground = true;
  }

  // Follows static string keys from the root for as long as matching children exist. It stops at a
  // variable key, a missing child or a node with ref rules. For data.p.q.r where the tree has p.q
  // but no r, doc is q and data_static is 2.
  void AnnotateData(Term& ref) {
    DocNode* n = prog_.root.get();
    size_t i = 1;
    for (; i < ref.args.size(); ++i) {
      const Term& k = *ref.args[i];
      // Rules with variables in their reference add to the documents below
      // their node, so lookups start there.
      if (!IsStaticKey(k) || !n->ref_rules.empty()) break;
      auto it = n->children.find(k.value.as_string());
      if (it == n->children.end()) break;
      n = it->second.get();
    }
    ref.doc = n;
    ref.data_static = i - 1;
  }

  // Operators are built-ins that capabilities never filter out.
  static bool IsOperator(const std::string& n) {
    static const std::set<std::string> kOps = {"equal", "neq", "lt", "lte", "gt", "gte", "plus", "minus",
                                               "mul", "div", "rem", "and", "or", "internal.member_2",
                                               "internal.member_3"};
    return kOps.count(n) > 0;
  }

  // Target of a call or a with: a user function, or a built-in.
  struct Callee {
    FuncNode* func = nullptr;
    const Builtin* builtin = nullptr;
    bool known_path = false;  // name resolved into data but no function there
  };

  // A name starting with data, with an import alias into data, or with a package rule name is
  // mapped to a tree path and used if a function is there. Otherwise the full name is looked up
  // among built-ins, so in package p a call to f finds data.p.f while count finds the built-in.
  Callee LookupCallee(const std::string& name) {
    Callee c;
    std::vector<std::string> parts = SplitDots(name);
    std::vector<std::string> path;
    if (parts[0] == "data") {
      path.assign(parts.begin() + 1, parts.end());
      c.known_path = true;
    } else if (auto im = ctx_->imports.find(parts[0]); im != ctx_->imports.end() && im->second[0] == "data") {
      path.assign(im->second.begin() + 1, im->second.end());
      path.insert(path.end(), parts.begin() + 1, parts.end());
      c.known_path = true;
    } else if (ctx_->roots->count(parts[0])) {
      path = ctx_->package;
      path.insert(path.end(), parts.begin(), parts.end());
      c.known_path = true;
    }
    if (c.known_path) {
      DocNode* n = FindNode(path);
      if (n && n->func) c.func = n->func.get();
      if (c.func) return c;
    }
    const auto& bs = Builtins();
    auto it = bs.find(name);
    if (it != bs.end()) c.builtin = &it->second;
    return c;
  }

  // User functions come first. A built-in must be an operator or allowed by the capabilities, or
  // it is reported as undefined just like an unknown name.
  void ResolveCall(TermPtr& t) {
    Callee c = LookupCallee(t->name);
    if (c.func) {
      t->func = c.func;
    } else if (c.builtin && (IsOperator(t->name) || caps_.Allows(t->name))) {
      t->builtin = c.builtin;
      // Metadata calls with no arguments become constants here, computed from the rule and package
      // being compiled.
      if (t->args.empty() && (t->name == "rego.metadata.rule" || t->name == "rego.metadata.chain")) {
        auto v = std::make_unique<Term>(TermKind::kScalar, t->loc);
        v->value = t->name == "rego.metadata.rule" ? RuleMetadata() : ChainMetadata();
        v->ground = true;
        t = std::move(v);
        return;
      }
    } else {
      Fail(t->loc, "rego_type_error", fmt::format("undefined function {}", t->name));
    }
    for (auto& a : t->args) Resolve(a);
  }

  // Needs a call already linked by ResolveCall, so func or builtin is set.
  int Arity(const Term& call) const {
    return call.func ? call.func->arity : call.builtin->arity;
  }

  // A negative arity means any number of operands. One extra operand is allowed only where the
  // result can be passed out, so for a two-operand built-in three operands pass only at the top of
  // an expression.
  void CheckArity(const Term& call, bool allow_output) {
    int want = Arity(call);
    int have = static_cast<int>(call.args.size());
    if (want < 0) return;  // variadic (print)
    if (have == want || (allow_output && have == want + 1)) return;
    std::string name = call.func ? call.func->name : call.name;
    Fail(call.loc, "rego_type_error",
         fmt::format("{}: arity mismatch: have {} operand{}, want {}", name, have, have == 1 ? "" : "s", want));
  }

  // Only the outermost call may have the extra output operand; calls nested in arguments or
  // comprehension bodies must match exactly.
  void CheckArities(Term* t, bool top) {
    if (!t) return;
    if (t->kind == TermKind::kCall) CheckArity(*t, top);
    for (auto& a : t->args) CheckArities(a.get(), false);
    for (auto& e : t->body) CheckExprArities(*e);
  }

  void CheckExprArities(Expr& e) {
    // Only the first operand of a bare term expression is top-level, which is the only place
    // CompileExpr accepts the output form.
    for (size_t i = 0; i < e.a.size(); ++i) CheckArities(e.a[i].get(), e.kind == ExprKind::kTerm && i == 0);
    for (auto& b : e.body) CheckExprArities(*b);
    for (auto& w : e.withs) CheckArities(w.value.get(), false);
  }

  // ---- bodies ----

  void CompileBody(Body& body, bool predeclared = false) {
    // Rule bodies and comprehensions predeclare on their own so that head names are collected in
    // the same pass.
    if (!predeclared) PreDeclare(body);
    for (size_t i = 0; i < body.size(); ++i) {
      // index records the written position; OrderBody may reorder the body later.
      body[i]->index = static_cast<int>(i);
      CompileExpr(*body[i]);
    }
  }

  void CompileExpr(Expr& e) {
    switch (e.kind) {
      case ExprKind::kTerm: {
        Resolve(e.a[0]);
        Term& t = *e.a[0];
        // Variadic calls are excluded by the arity check. For count(xs, n), count takes one
        // operand, so the expression becomes the unification n = count(xs).
        if (t.kind == TermKind::kCall && Arity(t) >= 0 && static_cast<int>(t.args.size()) == Arity(t) + 1) {
          // f(x, out): the last operand receives the result.
          TermPtr out = std::move(t.args.back());
          t.args.pop_back();
          TermPtr call = std::move(e.a[0]);
          e.a.clear();
          e.a.push_back(std::move(out));
          e.a.push_back(std::move(call));
          e.kind = ExprKind::kUnify;
        }
        break;
      }
      case ExprKind::kUnify:
      case ExprKind::kAssign:
        Resolve(e.a[0]);
        Resolve(e.a[1]);
        break;
      case ExprKind::kSome:
        // These names already have fresh slots from PreDeclare, so they resolve to the new slots.
        for (auto& v : e.a) ResolveVar(v);
        break;
      case ExprKind::kSomeIn:
        if (e.a[0]) Resolve(e.a[0]);
        Resolve(e.a[1]);
        Resolve(e.a[2]);
        break;
      case ExprKind::kEvery: {
        // The domain is resolved in the outer scope before the inner scope opens, so it cannot
        // refer to the every key or value.
        Resolve(e.a[2]);
        Scope inner;
        inner.parent = scope_;
        Scope* saved = scope_;
        scope_ = &inner;
        e.scope_begin = frame_;
        // Key and value are fresh inner slots; the body then predeclares its own names in the same
        // inner scope.
        if (e.a[0]) DeclareFresh(e.a[0].get());
        DeclareFresh(e.a[1].get());
        if (e.a[0]) Resolve(e.a[0]);
        Resolve(e.a[1]);
        CompileBody(e.body);
        e.scope_end = frame_;
        scope_ = saved;
        break;
      }
    }
    // withs are compiled after the expression, and arities are checked after the output rewrite
    // above so the rewritten call has its exact operand count.
    for (auto& w : e.withs) CompileWith(w);
    CheckExprArities(e);
  }

  // Sorts the target into an input path, a function or built-in to replace, or a data path, and
  // checks that the replacement fits the kind of target.
  void CompileWith(With& w) {
    // Target: input..., data..., or a function name.
    std::vector<std::string> parts;
    const Term& t = *w.target;
    if (t.kind == TermKind::kVar) {
      parts.push_back(t.name);
    } else if (t.kind == TermKind::kRef && t.args[0]->kind == TermKind::kVar) {
      parts.push_back(t.args[0]->name);
      for (size_t i = 1; i < t.args.size(); ++i) {
        if (!IsStaticKey(*t.args[i])) Fail(w.loc, "rego_compile_error", "with keyword target must be a plain reference");
        parts.push_back(t.args[i]->value.as_string());
      }
    } else {
      Fail(w.loc, "rego_compile_error", "with keyword target must reference existing input, data, or a function");
    }
    // A local variable named input makes the target refer to something other than the input
    // document.
    if (parts[0] == "input" && scope_->Find("input") < 0) {
      w.kind = With::Kind::kInput;
      w.path.assign(parts.begin() + 1, parts.end());
    } else {
      std::string name = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) name += "." + parts[i];
      Callee c = LookupCallee(name);
      // Built-ins reached through a data path are not replaceable functions; such names are
      // treated as data.
      if (c.func || (c.builtin && !c.known_path)) {
        w.kind = With::Kind::kFunction;
        w.func = c.func;
        w.builtin = c.func ? nullptr : c.builtin;
      } else if (parts[0] == "data" || c.known_path) {
        w.kind = With::Kind::kData;
        if (parts[0] == "data") {
          w.path.assign(parts.begin() + 1, parts.end());
        } else {
          // Targets without a data prefix get the current package path in front of their parts.
          w.path = ctx_->package;
          w.path.insert(w.path.end(), parts.begin(), parts.end());
        }
      } else {
        Fail(w.loc, "rego_compile_error", "with keyword target must reference existing input, data, or a function");
      }
    }
    // Replacement: a function name for function targets, else a term.
    if (w.kind == With::Kind::kFunction) {
      const Term& v = *w.value;
      std::string vname;
      if (v.kind == TermKind::kVar) {
        vname = v.name;
      } else if (v.kind == TermKind::kRef && v.args[0]->kind == TermKind::kVar) {
        vname = v.args[0]->name;
        bool plain = true;
        for (size_t i = 1; i < v.args.size(); ++i) {
          if (!IsStaticKey(*v.args[i])) plain = false;
          else vname += "." + v.args[i]->value.as_string();
        }
        // A dynamic key means the replacement is a value, not a function name.
        if (!plain) vname.clear();
      }
      if (!vname.empty() && scope_->Find(vname) < 0) {
        Callee c = LookupCallee(vname);
        if (c.func) {
          w.value_func = c.func;
          // Only user function replacements are compared with the target's arity; built-in
          // replacements are not checked here.
          int want = w.func ? w.func->arity : w.builtin->arity;
          if (c.func->arity != want) Fail(w.loc, "rego_type_error", fmt::format("arity mismatch in with replacement {}", vname));
          return;
        }
        if (c.builtin && !c.known_path) {
          w.value_builtin = c.builtin;
          return;
        }
      }
    }
    Resolve(w.value);
  }

  // All branches of an else chain share one frame: frame_ is reset once and parameters are
  // declared in the root scope. Each branch opens its own child scope, so its names do not leak
  // into the next branch but still get distinct slots.
  void CompileRule(Rule& r) {
    cur_rule_ = &r;
    frame_ = 0;
    Scope root;
    scope_ = &root;
    // Parameters act like unification patterns, not := targets, so repeated names are allowed.
    for (auto& p : r.params) DeclarePattern(p.get(), false);
    for (auto& p : r.params) Resolve(p);
    std::vector<char> bound;
    auto mark_params = [&](std::vector<char>& b) {
      for (auto& p : r.params) MarkBound(p.get(), b);
    };
    for (Rule* b = &r; b; b = b->else_rule.get()) {
      Scope branch;
      branch.parent = &root;
      scope_ = &branch;
      PreDeclare(b->body);
      // Names in the head value, key and variable reference are collected before the body
      // compiles, so they share slots with the body.
      CollectNames(b->value.get());
      CollectNames(b->key.get());
      if (b == &r) {
        for (size_t i = 1; i < r.ref.size(); ++i) CollectNames(r.ref[i].get());
      }
      CompileBody(b->body, true);
      if (b->value) {
        Resolve(b->value);
        CheckArities(b->value.get(), false);
      }
      if (b->key) {
        Resolve(b->key);
        CheckArities(b->key.get(), false);
      }
      if (b == &r) {
        for (size_t i = 1; i < r.ref.size(); ++i) {
          Resolve(r.ref[i]);
          CheckArities(r.ref[i].get(), false);
        }
        // Resolution may have replaced the suffix terms.
        r.suffix.clear();
        // For package [a] and path [a,p,q], static_len is 1, so the suffix is rebuilt from ref[2]
        // on.
        size_t static_len = r.path.size() - ctx_->package.size() - 1;
        for (size_t j = 1 + static_len; j < r.ref.size(); ++j) r.suffix.push_back(r.ref[j].get());
      }
      // Each branch starts with only the parameters bound, since the caller supplies them.
      bound.assign(static_cast<size_t>(frame_), 0);
      mark_params(bound);
      OrderBody(b->body, bound);
      // Every variable of the head must be bound by the body.
      CheckHeadSafe(b->value.get(), bound);
      CheckHeadSafe(b->key.get(), bound);
      if (b == &r) {
        for (Term* s : r.suffix) CheckHeadSafe(s, bound);
      }
      scope_ = &root;
    }
    // Slots allocated in later branches are part of the same frame.
    for (Rule* b = &r; b; b = b->else_rule.get()) b->frame_size = frame_;
    scope_ = nullptr;
    cur_rule_ = nullptr;
  }

  // ---- safety and ordering ----

  struct Vars {
    // in lists slots that must already be bound, with a location for the error; out lists slots
    // the expression may bind.
    std::vector<std::pair<int, Location>> in;
    std::vector<int> out;
  };

  // Comprehension variables belong to their own scope and are not marked.
  void MarkBound(Term* t, std::vector<char>& b) {
    if (!t) return;
    if (t->kind == TermKind::kVar && t->slot >= 0) {
      b[static_cast<size_t>(t->slot)] = 1;
      return;
    }
    if (t->kind == TermKind::kArrayCompr || t->kind == TermKind::kSetCompr || t->kind == TermKind::kObjectCompr) return;
    for (auto& a : t->args) MarkBound(a.get(), b);
  }

  // Closure: outer slots a nested body reads.
  void ClosureVars(Term* t, int begin, int end, Vars& v) {
    if (!t) return;
    if (t->kind == TermKind::kVar && t->slot >= 0 && !t->wildcard) {
      if (t->slot < begin || t->slot >= end) v.in.emplace_back(t->slot, t->loc);
      return;
    }
    for (auto& a : t->args) ClosureVars(a.get(), begin, end, v);
    for (auto& e : t->body) ClosureExprVars(*e, begin, end, v);
  }
  void ClosureExprVars(Expr& e, int begin, int end, Vars& v) {
    for (auto& a : e.a) ClosureVars(a.get(), begin, end, v);
    for (auto& b : e.body) ClosureExprVars(*b, begin, end, v);
    for (auto& w : e.withs) ClosureVars(w.value.get(), begin, end, v);
  }

  // out: whether vars in this position may be bound by the expression.
  void TermVars(Term* t, bool out, Vars& v) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::kVar:
        if (t->slot < 0) return;
        if (t->wildcard || out) v.out.push_back(t->slot);
        else v.in.emplace_back(t->slot, t->loc);
        return;
      case TermKind::kScalar:
      case TermKind::kInput:
      case TermKind::kData: return;
      case TermKind::kRef:
        // The head of a reference must already be bound. A variable, array or object operand is a
        // pattern that iteration can bind, so xs[i] binds i; any other operand must be bound.
        TermVars(t->args[0].get(), false, v);
        for (size_t i = 1; i < t->args.size(); ++i) {
          Term* op = t->args[i].get();
          bool pattern = op->kind == TermKind::kVar || op->kind == TermKind::kArray || op->kind == TermKind::kObject;
          TermVars(op, pattern, v);
        }
        return;
      case TermKind::kArray:
        for (auto& a : t->args) TermVars(a.get(), out, v);
        return;
      case TermKind::kObject:
        // Object keys never bind; only values, at odd positions, inherit out.
        for (size_t i = 0; i < t->args.size(); ++i) TermVars(t->args[i].get(), out && (i % 2 == 1), v);
        return;
      case TermKind::kSet:
      case TermKind::kCall:
        for (auto& a : t->args) TermVars(a.get(), false, v);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr:
        ClosureVars(t, t->scope_begin, t->scope_end, v);
        return;
    }
  }

  // Unification may bind either side; := binds only the left. some binds nothing; some-in binds
  // key and value from an input domain. every needs its domain and the outer reads of its body,
  // and with values are always inputs.
  Vars ExprVars(Expr& e) {
    Vars v;
    switch (e.kind) {
      case ExprKind::kTerm: TermVars(e.a[0].get(), false, v); break;
      case ExprKind::kUnify:
        TermVars(e.a[0].get(), true, v);
        TermVars(e.a[1].get(), true, v);
        break;
      case ExprKind::kAssign:
        TermVars(e.a[0].get(), true, v);
        TermVars(e.a[1].get(), false, v);
        break;
      case ExprKind::kSome: break;
      case ExprKind::kSomeIn:
        TermVars(e.a[0].get(), true, v);
        TermVars(e.a[1].get(), true, v);
        TermVars(e.a[2].get(), false, v);
        break;
      case ExprKind::kEvery:
        TermVars(e.a[2].get(), false, v);
        for (auto& b : e.body) ClosureExprVars(*b, e.scope_begin, e.scope_end, v);
        break;
    }
    for (auto& w : e.withs) TermVars(w.value.get(), false, v);
    // For example not p[x] requires x to be bound already, while not p[_] does not.
    if (e.negated) {
      // Nothing inside a negation binds outside it; its own vars other than
      // wildcards must be bound already.
      Vars n;
      n.in = v.in;
      NegatedOuts(e, n);
      return n;
    }
    return v;
  }

  // In a negated expression, vars in output positions must be bound too,
  // except wildcards.
  void NegatedOuts(Expr& e, Vars& n) {
    // Only bare terms, unifications and assignments are checked; for a bare term the outputs are
    // ref patterns and wildcards.
    Vars all;
    switch (e.kind) {
      case ExprKind::kTerm: TermVars(e.a[0].get(), false, all); break;
      case ExprKind::kUnify:
      case ExprKind::kAssign:
        TermVars(e.a[0].get(), true, all);
        TermVars(e.a[1].get(), true, all);
        break;
      default: break;
    }
    for (int s : all.out) {
      if (!IsWildcardSlot(e, s)) n.in.emplace_back(s, e.loc);
    }
  }

  // Checks only the operand terms, not nested bodies.
  bool IsWildcardSlot(Expr& e, int slot) {
    bool found = false;
    std::function<void(Term*)> walk = [&](Term* t) {
      if (!t || found) return;
      if (t->kind == TermKind::kVar && t->slot == slot && t->wildcard) found = true;
      for (auto& a : t->args) walk(a.get());
    };
    for (auto& a : e.a) walk(a.get());
    return found;
  }

  // Returns the first variable with this slot in the body's operands, searching comprehension
  // bodies one level down, or "?" if none is found.
  std::string SlotName(Body& body, int slot) {
    std::string name;
    std::function<void(Term*)> walk = [&](Term* t) {
      if (!t || !name.empty()) return;
      if (t->kind == TermKind::kVar && t->slot == slot) name = t->name;
      for (auto& a : t->args) walk(a.get());
      for (auto& e : t->body)
        for (auto& x : e->a) walk(x.get());
    };
    for (auto& e : body)
      for (auto& a : e->a) walk(a.get());
    return name.empty() ? "?" : name;
  }

  // Reorders greedily: each round takes the earliest pending expression whose inputs are all
  // bound. Its nested bodies are ordered, then its outputs are marked bound unless it is negated.
  // For y = x + 1 followed by x = 2, the second runs first because the first needs x.
  void OrderBody(Body& body, std::vector<char>& bound) {
    std::vector<std::unique_ptr<Expr>> pending = std::move(body);
    body.clear();
    std::vector<Vars> vars;
    for (auto& e : pending) vars.push_back(ExprVars(*e));
    std::vector<char> done(pending.size(), 0);
    for (size_t picked = 0; picked < pending.size(); ++picked) {
      size_t choice = pending.size();
      for (size_t i = 0; i < pending.size(); ++i) {
        if (done[i]) continue;
        bool ready = true;
        for (auto& [s, l] : vars[i].in) {
          if (!bound[static_cast<size_t>(s)]) {
            ready = false;
            break;
          }
        }
        if (ready) {
          choice = i;
          break;
        }
      }
      // When nothing is ready, every pending expression has an unbound input, so the first one in
      // written order is always reported and the loop never goes on with an invalid choice.
      if (choice == pending.size()) {
        for (size_t i = 0; i < pending.size(); ++i) {
          if (done[i]) continue;
          for (auto& [s, l] : vars[i].in) {
            if (!bound[static_cast<size_t>(s)]) {
              std::string name = VarName(*pending[i], s);
              Fail(l, "rego_unsafe_var_error", fmt::format("var {} is unsafe", name));
            }
          }
        }
      }
      done[choice] = 1;
      Expr& e = *pending[choice];
      // Nested bodies are ordered before this expression's outputs are marked, so they see only
      // bindings from earlier expressions.
      OrderNested(e, bound);
      if (!e.negated) {
        for (int s : vars[choice].out) bound[static_cast<size_t>(s)] = 1;
      }
      body.push_back(std::move(pending[choice]));
    }
  }

  // Searches operands, nested bodies and with values for a variable with this slot to name in the
  // error, falling back to "?".
  std::string VarName(Expr& e, int slot) {
    std::string name;
    std::function<void(Term*)> walk = [&](Term* t) {
      if (!t || !name.empty()) return;
      if (t->kind == TermKind::kVar && t->slot == slot) name = t->name;
      for (auto& a : t->args) walk(a.get());
      for (auto& b : t->body) walkexpr(*b, walk);
    };
    for (auto& a : e.a) walk(a.get());
    for (auto& b : e.body) walkexpr(*b, walk);
    for (auto& w : e.withs) walk(w.value.get());
    return name.empty() ? "?" : name;
  }
  // Covers operands and nested bodies only; with values are not searched here.
  static void walkexpr(Expr& e, const std::function<void(Term*)>& walk) {
    for (auto& a : e.a) walk(a.get());
    for (auto& b : e.body) walkexpr(*b, walk);
  }

  // A comprehension orders its body on a copy of bound, so its bindings stay inside it; its head
  // is then checked against those inner bindings.
  void OrderNestedTerm(Term* t, std::vector<char>& bound) {
    if (!t) return;
    if (t->kind == TermKind::kArrayCompr || t->kind == TermKind::kSetCompr || t->kind == TermKind::kObjectCompr) {
      std::vector<char> inner = bound;
      OrderBody(t->body, inner);
      for (auto& h : t->args) {
        OrderNestedTerm(h.get(), inner);
        CheckHeadSafe(h.get(), inner);
      }
      return;
    }
    for (auto& a : t->args) OrderNestedTerm(a.get(), bound);
  }

  void OrderNested(Expr& e, std::vector<char>& bound) {
    for (auto& a : e.a) OrderNestedTerm(a.get(), bound);
    for (auto& w : e.withs) OrderNestedTerm(w.value.get(), bound);
    if (e.kind == ExprKind::kEvery) {
      // The copy keeps the key and value bindings inside the every body; they are bound for each
      // element of the domain.
      std::vector<char> inner = bound;
      MarkBound(e.a[0].get(), inner);
      MarkBound(e.a[1].get(), inner);
      OrderBody(e.body, inner);
    }
  }

  // Nested comprehensions are ordered first, then every variable the term reads must be bound; ref
  // pattern variables and wildcards count as outputs and are not required.
  void CheckHeadSafe(Term* t, std::vector<char>& bound) {
    if (!t) return;
    OrderNestedTerm(t, bound);
    Vars v;
    TermVars(t, false, v);
    for (auto& [slot, l] : v.in) {
      const auto s = slot;  // lambdas cannot capture a structured binding in clang 14
      if (!bound[static_cast<size_t>(s)]) {
        std::string name = "?";
        std::function<void(Term*)> walk = [&](Term* x) {
          if (!x) return;
          if (x->kind == TermKind::kVar && x->slot == s) name = x->name;
          for (auto& a : x->args) walk(a.get());
        };
        walk(t);
        Fail(l, "rego_unsafe_var_error", fmt::format("var {} is unsafe", name));
      }
    }
  }

  Program& prog_;
  const Capabilities& caps_;
  // Package path string to the set of rule names defined in that package, filled by BuildTree and
  // shared with each ModuleCtx.
  std::map<std::string, std::set<std::string>> roots_;
  // Set only while CompileModules or CompileQuery runs, and points at a local of that call.
  ModuleCtx* ctx_ = nullptr;
  const Rule* cur_rule_ = nullptr;  // the rule being compiled
  std::map<const Rule*, Value> rule_meta_;    // annotations of rule scope
  std::map<std::string, Value> doc_meta_;     // of document scope, by rule path
  std::map<std::string, Value> pkg_meta_;     // of package scope, by package path
  std::map<std::string, Value> subpkg_meta_;  // of subpackages scope, by package path
  // Innermost open scope; each comprehension or every body swaps it and restores it afterwards.
  Scope* scope_ = nullptr;
  // Next free slot in the current rule's or query's frame.
  int frame_ = 0;
};

}  // namespace

// Parses every module in order and the query, stopping at the first parse error, then runs the
// compiler steps in their required order. A CompileFailure becomes an error with its code, file
// (empty when the location has none), line, column and message; AnalyzeDeps runs only after a
// successful compile.
base::Result<std::shared_ptr<Program>> Compile(std::string_view query, const CompileOptions& options) {
  auto prog = std::make_shared<Program>();
  for (const auto& m : options.modules) {
    auto parsed = ParseModule(m.filename, m.text);
    if (!parsed) return parsed.error();
    prog->modules.push_back(std::move(*parsed));
  }
  auto q = ParseQuery(query);
  if (!q) return q.error();
  prog->query = std::move(*q);
  // The default list is built once, not copied for every compile.
  static const Capabilities kDefault = Capabilities::Default();
  // Caller capabilities replace the defaults entirely when given.
  const Capabilities& caps = options.capabilities ? *options.capabilities : kDefault;
  try {
    Compiler c(*prog, caps);
    c.BuildTree(options.data);
    c.CompileModules();
    c.CheckRecursion();
    c.CompileQuery(prog->query);
  } catch (const CompileFailure& f) {
    return MakeError(ErrorInfo{f.code, f.loc.file ? *f.loc.file : "", f.loc.line, f.loc.col, f.message});
  }
  AnalyzeDeps(*prog);
  return prog;
}

}  // namespace orvik::rego::internal
