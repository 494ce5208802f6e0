// Runs the public Rego conformance cases found beside the repository (in
// ../shared/rego-cases) against this engine. The cases are read at run time
// and never copied here; without the folder the test is skipped.
#include <yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <iostream>

#include "lib/rego/rego.h"

namespace orvik::rego {
namespace {

namespace fs = std::filesystem;

// ---- YAML to Value (libyaml document API) ----

Value ScalarValue(const yaml_node_t* n) {
  std::string s(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  // Any quoted or block scalar stays a string, so a quoted "true" or "1" is never read as a bool
  // or number.
  if (n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return Value::String(s);
  // Plain scalars follow the YAML core names: empty, ~ and the null spellings give null, then the
  // bool spellings, then anything Value reads as a number, else a string.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  auto num = Value::NumberFromText(s);
  if (num) return *num;
  return Value::String(s);
}

Value NodeValue(yaml_document_t* doc, const yaml_node_t* n) {
  switch (n->type) {
    case YAML_SCALAR_NODE: return ScalarValue(n);
    case YAML_SEQUENCE_NODE: {
      std::vector<Value> items;
      for (yaml_node_item_t* it = n->data.sequence.items.start; it < n->data.sequence.items.top; ++it) {
        items.push_back(NodeValue(doc, yaml_document_get_node(doc, *it)));
      }
      return Value::Array(std::move(items));
    }
    case YAML_MAPPING_NODE: {
      std::vector<std::pair<Value, Value>> members;
      for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
        const yaml_node_t* k = yaml_document_get_node(doc, p->key);
        // Mapping keys are taken as their scalar text and always become string keys.
        std::string key(reinterpret_cast<const char*>(k->data.scalar.value), k->data.scalar.length);
        members.emplace_back(Value::String(key), NodeValue(doc, yaml_document_get_node(doc, p->value)));
      }
      return Value::Object(std::move(members));
    }
    // Any other node type becomes null.
    default: return Value();
  }
}

// Reads the whole file and loads only its first YAML document; an empty optional means the parser
// failed or the document had no root node.
std::optional<Value> LoadYAML(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  std::optional<Value> out;
  if (yaml_parser_load(&parser, &doc)) {
    if (yaml_node_t* root = yaml_document_get_root_node(&doc)) out = NodeValue(&doc, root);
    yaml_document_delete(&doc);
  }
  // The parser is released on both paths; the document is released only when a load succeeded.
  yaml_parser_delete(&parser);
  return out;
}

// ---- comparison ----

// Normal form for comparison: JSON round trip (sets become sorted arrays,
// non-string keys become their JSON text).
// A value whose text does not read back (a number beyond what the reader
// takes) keeps its own form, so that its case fails alone.
Value Normal(const Value& v) {
  auto back = Value::FromJSON(v.ToJSON());
  return back ? *back : v;
}

// Only a top-level array is sorted and nested arrays keep their order, so [3,1,2] and [1,2,3]
// compare equal where a case asks that binding order not matter.
Value SortArrays(const Value& v) {
  if (!v.is_array()) return v;
  std::vector<Value> items(v.items().begin(), v.items().end());
  std::sort(items.begin(), items.end());
  return Value::Array(std::move(items));
}

struct Outcome {
  bool pass = false;
  std::string detail;
};

const Value* Field(const Value& c, std::string_view k) { return c.Find(k); }

Outcome RunCase(const Value& c) {
  Outcome o;
  CompileOptions opts;
  if (const Value* mods = Field(c, "modules")) {
    int i = 0;
    // Modules are named test-0.rego, test-1.rego and so on, in case order.
    for (const Value& m : mods->items()) opts.modules.push_back({"test-" + std::to_string(i++) + ".rego", m.as_string()});
  }
  // Base data is taken only when it is an object; other values are ignored.
  if (const Value* d = Field(c, "data"); d && d->is_object()) opts.data = *d;
  EvalOptions eo;
  if (const Value* in = Field(c, "input")) eo.input = *in;
  // input_term is Rego text: it is compiled as a query without modules that binds
  // input_term_value, and the first row's binding replaces any input read above.
  if (const Value* it = Field(c, "input_term")) {
    auto q = PrepareQuery("input_term_value = " + it->as_string(), CompileOptions{});
    if (!q) {
      o.detail = "input_term: " + q.error().message();
      return o;
    }
    auto rs = q->Eval(EvalOptions{});
    if (!rs || rs->empty() || !rs->at(0).Binding("input_term_value")) {
      o.detail = "input_term did not evaluate";
      return o;
    }
    eo.input = *rs->at(0).Binding("input_term_value");
  }
  const Value* strict = Field(c, "strict_error");
  // Strict built-in errors only when strict_error is exactly the bool true.
  eo.strict_builtin_errors = strict && strict->is_bool() && strict->as_bool();
  std::string query = Field(c, "query") ? Field(c, "query")->as_string() : "";
  const Value* want_code = Field(c, "want_error_code");
  const Value* want_err = Field(c, "want_error");
  // Either field marks a case that must fail; a case with both must satisfy both checks.
  bool want_error = want_code || want_err;

  // Sets pass only if an error was expected, its code matches when one is wanted, and the wanted
  // text appears in one of the two forms of the message.
  auto check_error = [&](const base::Error& err) {
    if (!want_error) {
      o.detail = "unexpected error: " + err.message();
      return;
    }
    const auto* info = base::As<ErrorInfo>(err);
    if (want_code && (!info || info->code != want_code->as_string())) {
      o.detail = "error code: got " + err.message() + " want " + want_code->as_string();
      return;
    }
    // Expected texts give the place as file:line; ours adds the column.
    std::string short_form =
        info ? info->file + ":" + std::to_string(info->line) + ": " + info->code + ": " + info->message : "";
    // The wanted text may match the full message or the file:line form without the column.
    if (want_err && err.message().find(want_err->as_string()) == std::string::npos &&
        short_form.find(want_err->as_string()) == std::string::npos) {
      o.detail = "error text: got " + err.message() + " want " + want_err->as_string();
      return;
    }
    o.pass = true;
  };

  auto q = PrepareQuery(query, opts);
  if (!q) {
    check_error(q.error());
    return o;
  }
  auto rs = q->Eval(eo);
  if (!rs) {
    check_error(rs.error());
    return o;
  }
  // Succeeding when an error was wanted fails the case.
  if (want_error) {
    o.detail = "expected an error, got " + std::to_string(rs->size()) + " rows";
    return o;
  }
  const Value* want = Field(c, "want_result");
  const Value* sort_b = Field(c, "sort_bindings");
  bool sort_bindings = sort_b && sort_b->is_bool() && sort_b->as_bool();
  // Rows are compared as objects of their bindings only; expression values are not checked.
  std::vector<Value> got_rows, want_rows;
  for (const auto& row : *rs) {
    std::vector<std::pair<Value, Value>> m;
    for (const auto& [k, v] : row.bindings) {
      Value n = Normal(v);
      // Sorting happens after Normal, since Normal turns sets into sorted arrays while bound
      // arrays keep their order.
      if (sort_bindings) n = SortArrays(n);
      m.emplace_back(Value::String(k), n);
    }
    got_rows.push_back(Value::Object(std::move(m)));
  }
  if (want) {
    for (const Value& r : want->items()) {
      Value n = Normal(r);
      // Expected rows get the same sorting member by member, so both sides are treated alike.
      if (sort_bindings && n.is_object()) {
        std::vector<std::pair<Value, Value>> m;
        for (const auto& [k, v] : n.members()) m.emplace_back(k, SortArrays(v));
        n = Value::Object(std::move(m));
      }
      want_rows.push_back(n);
    }
  }
  // Sorting both lists makes the comparison ignore row order; duplicate rows still count.
  std::sort(got_rows.begin(), got_rows.end());
  std::sort(want_rows.begin(), want_rows.end());
  if (got_rows != want_rows) {
    o.detail = "result: got " + Value::Array(got_rows).ToJSON() + " want " + Value::Array(want_rows).ToJSON();
    return o;
  }
  o.pass = true;
  return o;
}

std::map<std::string, std::string> ExpectedFailures() {
  std::map<std::string, std::string> out;
  // Each line that is not blank and does not start with # is a case note, optionally followed by a
  // tab and a reason; a missing file gives an empty map.
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/lib/rego/testdata/conformance_expected_failures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

TEST(RegoConformance, PublicCases) {
  fs::path dir = fs::path(ORVIK_SOURCE_DIR) / ".." / "shared" / "rego-cases";
  // ORVIK_REGO_CASES overrides the default folder.
  if (const char* env = std::getenv("ORVIK_REGO_CASES")) dir = env;
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no conformance cases at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  }
  // Sorted so the cases run in the same order on every file system.
  std::sort(files.begin(), files.end());
  auto expected = ExpectedFailures();
  int total = 0, passed = 0;
  std::set<std::string> failed_notes;
  for (const auto& f : files) {
    auto doc = LoadYAML(f);
    ASSERT_TRUE(doc.has_value()) << f;
    const Value* cases = doc->Find("cases");
    // A file without a cases member adds nothing.
    if (!cases) continue;
    for (const Value& c : cases->items()) {
      ++total;
      // Cases without a note are reported under their file path, so several such cases of one file
      // share one note.
      std::string note = c.Find("note") ? c.Find("note")->as_string() : f.string();
      if (std::getenv("ORVIK_REGO_CASES_VERBOSE")) std::cerr << "case: " << note << std::endl;
      Outcome o;
      try {
        o = RunCase(c);
      } catch (const std::exception& e) {
        // A fault in one case fails that case; the run goes on.
        o.detail = std::string("exception: ") + e.what();
      }
      if (o.pass) {
        ++passed;
        continue;
      }
      failed_notes.insert(note);
      // A failure listed in the expected-failures file is recorded but does not fail the test.
      if (!expected.count(note)) {
        ADD_FAILURE() << note << " (" << f.filename().string() << "): " << o.detail;
      }
    }
  }
  for (const auto& [note, why] : expected) {
    // Listed cases that now pass are only reported, never counted as a failure.
    if (!failed_notes.count(note)) std::cout << "listed as failing but passes: " << note << "\n";
  }
  std::cout << "rego conformance: " << passed << " of " << total << " cases pass\n";
  // The counts go into the test report as properties as well as to stdout.
  RecordProperty("passed", passed);
  RecordProperty("total", total);
}

}  // namespace
}  // namespace orvik::rego
