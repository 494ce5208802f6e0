// Language semantics: each row is a module, an input, a query over x and
// the expected values of x (or the expected error).
#include "lib/rego/rego.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/rego/rego_test_util.h"

namespace orvik::rego {
namespace {

namespace rego = ::orvik::rego;


// One row of a semantics table. The values of x from every result row are compared as text with
// want, so order and formatting must match what testing::Run produces exactly.
struct Row {
  const char* name;
  std::vector<std::string> modules;
  // The empty string means no input at all, which differs from "{}": with "" the input is
  // undefined.
  const char* input;  // JSON, or "" for no input
  const char* query;
  // Null selects the error branch of RunTable; "[]" is a success in which x took no value, that
  // is, the query was undefined.
  const char* want;   // JSON array of the values of x over all rows; null when an error is expected
  // The error code and text are checked only when want is null; either may be left null to skip
  // its check.
  const char* error_code = nullptr;
  const char* error_text = nullptr;
  // The three trailing members have defaults, so most rows can end after want; the empty string
  // means no base document.
  const char* data = "";  // base document, JSON
};

void RunTable(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Names the row in any failure message, since all rows of a table run in one test.
    SCOPED_TRACE(r.name);
    auto o = testing::Run(r.modules, r.input, r.query, false, r.data);
    if (r.want) {
      // An ASSERT here returns from RunTable, so the rows after the first failing one are not run.
      ASSERT_TRUE(o.ok) << o.error;
      EXPECT_EQ(o.values, r.want);
    } else {
      // An expected error must not come with values; the code must match exactly, the text only as
      // a substring.
      ASSERT_FALSE(o.ok) << "got " << o.values;
      if (r.error_code) {
        EXPECT_EQ(o.code, r.error_code) << o.error;
      }
      if (r.error_text) {
        EXPECT_THAT(o.error, ::testing::HasSubstr(r.error_text));
      }
    }
  }
}

TEST(RegoSemantics, CompleteRulesDefaultsAndElse) {
  // In "several bodies with one value" both bodies yield 1, which is no conflict. With values 1
  // and 2 the rule fails with eval_conflict_error, as it does when one body's iteration gives 1
  // and then 2. In the else chain n = 7 fails n > 10 and passes n > 5, which gives "b", so the
  // final else is not used.
  RunTable({
      {"constant", {"package p\nx := 7"}, "", "x = data.p.x", "[7]"},
      {"boolean rule with if", {"package p\nallow if input.a == 1"}, R"({"a":1})", "x = data.p.allow", "[true]"},
      {"undefined without default", {"package p\nallow if input.a == 1"}, R"({"a":2})", "x = data.p.allow", "[]"},
      {"default applies", {"package p\ndefault allow := false\nallow if input.a == 1"}, R"({"a":2})",
       "x = data.p.allow", "[false]"},
      {"several bodies with one value",
       {"package p\nv := 1 if input.a\nv := 1 if input.b"}, R"({"a":true,"b":true})", "x = data.p.v", "[1]"},
      {"conflicting values fail", {"package p\nv := 1 if input.a\nv := 2 if input.b"}, R"({"a":true,"b":true})",
       "x = data.p.v", nullptr, "eval_conflict_error", "rule data.p.v produced conflicting values"},
      {"conflict inside one body", {"package p\nv := y if { some y in input.xs }"}, R"({"xs":[1,2]})",
       "x = data.p.v", nullptr, "eval_conflict_error"},
      {"else chain picks first defined",
       {"package p\nv := \"a\" if input.n > 10\nelse := \"b\" if input.n > 5\nelse := \"c\""}, R"({"n":7})",
       "x = data.p.v", "[\"b\"]"},
      {"else falls through to last", {"package p\nv := \"a\" if input.n > 10\nelse := \"c\""}, R"({"n":1})",
       "x = data.p.v", "[\"c\"]"},
      {"dotted rule head", {"package p\na.b.c := 3"}, "", "x = data.p.a", R"([{"b":{"c":3}}])"},
      {"package document", {"package p.q\nr := 1\ns := 2"}, "", "x = data.p", R"([{"q":{"r":1,"s":2}}])"},
      {"data document skips functions", {"package p\nf(y) := y\nr := 1"}, "", "x = data.p", R"([{"r":1}])"},
      {"single literal body", {"package p\nr if 1 < 2"}, "", "x = data.p.r", "[true]"},
      {"body in braces without if", {"package p\nr { 1 < 2 }"}, "", "x = data.p.r", "[true]"},
  });
}

TEST(RegoSemantics, PartialRules) {
  // Set values print as sorted arrays: xs [1,2,3,2] filtered by y > 1 gives {2,3}, printed [2,3],
  // with the duplicate 2 collapsed. A set rule whose body never succeeds is still defined as the
  // empty set, hence [[]] and not []. In the key conflict row k is always "a" while v runs over 1
  // and 2, so one key gets two values.
  RunTable({
      {"set with contains", {"package p\ns contains y if { some y in input.xs; y > 1 }"}, R"({"xs":[1,2,3,2]})",
       "x = data.p.s", "[[2,3]]"},
      {"set members collapse", {"package p\ns contains {\"k\": 1}\ns contains {\"k\": 1}"}, "", "x = count(data.p.s)",
       "[1]"},
      {"empty set is defined", {"package p\ns contains y if { some y in input.xs }"}, R"({"xs":[]})",
       "x = data.p.s", "[[]]"},
      {"membership lookup", {"package p\ns contains y if { some y in input.xs }"}, R"({"xs":["a"]})",
       "x = data.p.s[\"a\"]", "[\"a\"]"},
      {"object rule", {"package p\no[k] := v if { some k, v in input.m; v > 1 }"}, R"({"m":{"a":1,"b":2}})",
       "x = data.p.o", R"([{"b":2}])"},
      {"object rule key conflict", {"package p\no[k] := v if { some v in input.xs; k := \"a\" }"},
       R"({"xs":[1,2]})", "x = data.p.o", nullptr, "eval_conflict_error", "object keys must be unique"},
      {"object rule without value is true", {"package p\no[k] if { some k in [\"a\"] }"}, "", "x = data.p.o",
       R"([{"a":true}])"},
      {"deep ref head", {"package p\na[k].b := 1 if { some k in [\"x\", \"y\"] }"}, "", "x = data.p.a",
       R"([{"x":{"b":1},"y":{"b":1}}])"},
      {"iterate partial set", {"package p\ns contains 1\ns contains 2"}, "", "data.p.s[x]", "[1,2]"},
  });
}

TEST(RegoSemantics, Functions) {
  // In "conflicting outputs" f(5) satisfies both 5 > 0 and 5 > 1, which gives 1 and 2 for one
  // input. In the rows on kept results, "ab" built by concat equals the literal and [1] equals
  // [1.0] since 1 == 1.0, so each pair must give the same result. The range row sums the squares
  // of 1 to 300, 300·301·601/6 = 9045050, over 300 distinct arguments. In the last row f(1) is
  // undefined both times and only 9 remains.
  RunTable({
      {"simple", {"package p\nf(a) := a * 2\nr := f(3)"}, "", "x = data.p.r", "[6]"},
      {"several definitions", {"package p\nf(a) := \"small\" if a < 10\nf(a) := \"big\" if a >= 10\nr := [f(1), f(20)]"},
       "", "x = data.p.r", R"([["small","big"]])"},
      {"undefined for no match", {"package p\nf(a) := 1 if a > 10\nr := f(1)"}, "", "x = data.p.r", "[]"},
      {"boolean function", {"package p\nis_big(a) if a > 10\nr if is_big(11)"}, "", "x = data.p.r", "[true]"},
      {"pattern parameters", {"package p\nf([a, b]) := a + b\nr := f([1, 2])"}, "", "x = data.p.r", "[3]"},
      {"conflicting outputs", {"package p\nf(a) := 1 if a > 0\nf(a) := 2 if a > 1\nr := f(5)"}, "", "x = data.p.r",
       nullptr, "eval_conflict_error", "function data.p.f produced conflicting values"},
      {"else in functions", {"package p\nf(a) := 1 if a > 5\nelse := 0\nr := [f(9), f(1)]"}, "", "x = data.p.r",
       "[[1,0]]"},
      {"default function", {"package p\ndefault f(_) := \"none\"\nf(a) := \"one\" if a == 1\nr := [f(1), f(2)]"}, "",
       "x = data.p.r", R"([["one","none"]])"},
      {"output argument form", {"package p\nr := y if count([1, 2], y)"}, "", "x = data.p.r", "[2]"},
      {"call across packages", {"package a\nf(v) := v + 1", "package b\nr := data.a.f(1)"}, "", "x = data.b.r", "[2]"},
      {"imported package", {"package a\nf(v) := v + 1", "package b\nimport data.a\nr := a.f(1)"}, "", "x = data.b.r",
       "[2]"},
      // Results are kept per evaluation by arguments: equal arguments of
      // different makings, many distinct arguments, several functions.
      {"equal arguments of different makings",
       {"package p\nf(x) := [x, count(x)]\nr := [f(\"ab\"), f(concat(\"\", [\"a\", \"b\"])), f([1]), f([1.0])]"}, "",
       "x = data.p.r", R"([[["ab",2],["ab",2],[[1],1],[[1],1]]])"},
      {"many distinct arguments", {"package p\nsq(n) := n * n\nr := sum([sq(i) | some i in numbers.range(1, 300)])"}, "",
       "x = data.p.r", "[9045050]"},
      {"same arguments, other functions",
       {"package p\nf(x) := x + 1\ng(x) := x + 2\nr := [f(1), g(1), f(1), g(1)]"}, "", "x = data.p.r", "[[2,3,2,3]]"},
      {"undefined result kept", {"package p\nf(x) := 1 if x > 5\nr := [y | some y in [1, 9, 1]; f(y)]"}, "",
       "x = data.p.r", "[[9]]"},
  });
}

// Variables of nested calls live in frames taken in nesting order; chains
// of calls and rules with many variables need more room than the first
// block of frames has, and every level still sees its own bindings.
TEST(RegoSemantics, DeepCallChainsAndLargeFrames) {
  // f0(x) calls f1(x + 1) ... f199 returns its operand; each level keeps
  // locals that it reads after the call returns.
  std::string chain = "package p\n";
  // Each level i receives x = i, since it passes a = x + 1 to the next.
  constexpr int kLevels = 200;
  for (int i = 0; i < kLevels; ++i) {
    std::string f = "f" + std::to_string(i);
    if (i + 1 == kLevels) {
      chain += f + "(x) := x\n";
    } else {
      // After the call returns, y = c + b[0] - b[1] = c + (x + 1) - x = c + 1, which holds only if
      // a and x were not overwritten by the deeper frames.
      chain += f + "(x) := y if { a := x + 1; b := [a, x]; c := f" + std::to_string(i + 1) +
               "(a); y := (c + b[0]) - b[1] }\n";
    }
  }
  // Traced: f199 receives 199 and returns it, and each of the 199 levels above adds 1 on the way
  // back, so f0(0) is 199 + 199 = 398.
  chain += "r := f0(0)\n";
  // One rule with more variables than the first block holds, beside a call
  // that needs a frame of its own.
  std::string wide = "package p\ng(v) := [v, w] if w := v * 2\nr := s if {\n";
  constexpr int kVars = 300;
  // Binds v0 := 0 through v299 := 299, one line each.
  for (int i = 0; i < kVars; ++i) wide += "  v" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  // g(299) gives [299, 598], so s = [0, 150, 299, [299, 598]]; any other values would show a local
  // clobbered by the call's frame.
  wide += "  t := g(v299)\n  s := [v0, v150, v299, t]\n}\n";
  RunTable({
      // Level i gives c + (i + 1) - i = c + 1 back, so the result is the
      // depth reached plus one per level.
      {"call chain", {chain}, "", "x = data.p.r", "[398]"},
      {"wide frame", {wide}, "", "x = data.p.r", "[[0,150,299,[299,598]]]"},
  });
}

TEST(RegoSemantics, ReferencesAndIteration) {
  // A missing step anywhere in a path makes the whole reference undefined, giving no rows. With x
  // in the key position, input.m[x] binds x to the keys "a" and "b" rather than to the values. A
  // bracketed array looks up a set member by value and returns [1, 2] itself.
  RunTable({
      {"input path", {}, R"({"a":{"b":[10,20]}})", "x = input.a.b[1]", "[20]"},
      {"missing path is undefined", {}, R"({"a":{}})", "x = input.a.b.c", "[]"},
      {"iterate array values", {}, R"({"xs":[3,4]})", "x = input.xs[_]", "[3,4]"},
      {"iterate keys", {}, R"({"m":{"a":1,"b":2}})", "input.m[x]", "[\"a\",\"b\"]"},
      {"bracket string key", {}, R"({"a-b":1})", "x = input[\"a-b\"]", "[1]"},
      {"base data", {}, "", "x = data.nothing", "[]"},
      {"nested iteration", {}, R"({"g":[{"m":[1,2]},{"m":[3]}]})", "x = input.g[_].m[_]", "[1,2,3]"},
      {"ref into call result", {}, "", "x = split(\"a.b\", \".\")[1]", "[\"b\"]"},
      {"composite key lookup", {"package p\ns := {[1, 2], [3, 4]}"}, "", "x = data.p.s[[1, 2]]", "[[1,2]]"},
      {"imports with alias", {"package p\nimport input.request as req\nr := req.tool"}, R"({"request":{"tool":"t"}})",
       "x = data.p.r", "[\"t\"]"},
  });
}

TEST(RegoSemantics, ComprehensionsSomeEveryNot) {
  // The object comprehension conflict maps the one key "k" to 1 and then to 2. The pattern row
  // destructures each pair: [1,2] gives 3 and [3,4] gives 7. every over an empty collection is
  // true, and not false is true just as not of an undefined value is. In the two-item membership
  // form, ("k", "v" in obj) asks whether key k holds v, and (0, 5 in [5]) asks whether index 0
  // holds 5.
  RunTable({
      {"array comprehension", {}, R"({"xs":[1,2,3]})", "x = [y * 2 | some y in input.xs; y > 1]", "[[4,6]]"},
      {"set comprehension", {}, R"({"xs":[1,1,2]})", "x = {y | some y in input.xs}", "[[1,2]]"},
      {"object comprehension", {}, R"({"xs":["a","b"]})", "x = {k: i | some i, k in input.xs}", R"([{"a":0,"b":1}])"},
      {"object comprehension conflict", {}, R"({"xs":[1,2]})", "x = {\"k\": v | some v in input.xs}", nullptr,
       "eval_conflict_error"},
      {"comprehension closes over outer var", {"package p\nr := y if { n := 2; y := [v | some v in [1, 2, 3]; v > n] }"},
       "", "x = data.p.r", "[[3]]"},
      {"some in object with key", {}, R"({"m":{"a":1}})", "some k, v in input.m; x = [k, v]", R"([["a",1]])"},
      {"some in with pattern", {}, R"({"ps":[[1,2],[3,4]]})", "some [a, b] in input.ps; x = a + b", "[3,7]"},
      {"every true", {"package p\nr if { every v in input.xs { v > 0 } }"}, R"({"xs":[1,2]})", "x = data.p.r", "[true]"},
      {"every false", {"package p\nr if { every v in input.xs { v > 1 } }"}, R"({"xs":[1,2]})", "x = data.p.r", "[]"},
      {"every on empty", {"package p\nr if { every v in [] { v > 1 } }"}, "", "x = data.p.r", "[true]"},
      {"every key value", {"package p\nr if { every k, v in {\"a\": \"a\"} { k == v } }"}, "", "x = data.p.r",
       "[true]"},
      {"not of undefined", {"package p\nr if not input.missing"}, "{}", "x = data.p.r", "[true]"},
      {"not of false", {"package p\nr if not false"}, "", "x = data.p.r", "[true]"},
      {"not of defined", {"package p\nr if not input.a"}, R"({"a":1})", "x = data.p.r", "[]"},
      {"membership", {}, "", "x = [1 in [1, 2], 3 in {1}, \"v\" in {\"k\": \"v\"}]", "[[true,false,true]]"},
      {"key value membership", {}, "", "x = [(\"k\", \"v\" in {\"k\": \"v\"}), (0, 5 in [5])]", "[[true,true]]"},
  });
}

TEST(RegoSemantics, WithModifier) {
  // A built-in can be replaced by a constant or by a user function. In the last row y reads r with
  // input.a replaced by 2 and z reads r plainly; getting [2,1] shows that a value computed under
  // with is not reused for the plain read.
  RunTable({
      {"replace input", {"package p\nr := input.a"}, R"({"a":1})", "x = data.p.r with input as {\"a\": 2}", "[2]"},
      {"replace input path", {"package p\nr := input.a.b"}, R"({"a":{"b":1,"c":3}})",
       "x = data.p.r with input.a.b as 5", "[5]"},
      {"replace data path", {"package p\nr := data.q.v", "package q\nv := 1"}, "", "x = data.p.r with data.q.v as 9",
       "[9]"},
      {"replace built-in", {"package p\nr := count([1, 2])"}, "", "x = data.p.r with count as 42", "[42]"},
      {"replace built-in with function", {"package p\nf(_) := 7\nr := y if { y := count([1]) with count as f }"}, "",
       "x = data.p.r", "[7]"},
      {"with does not leak into the cache",
       {"package p\nr := input.a\ns := [y, z] if { y := r with input.a as 2; z := r }"}, R"({"a":1})", "x = data.p.s",
       "[[2,1]]"},
  });
}

// A domain that is not a collection has no members: `every` over it is
// undefined (so a universal check cannot pass on a wrongly typed input),
// `some ... in` finds nothing and membership is false.
TEST(RegoSemantics, QuantifiersOverNonCollections) {
  // Every scalar input gets the same six rows, so a fault tied to one JSON type shows under its
  // own input.
  std::vector<Row> rows;
  // A string, a number, a bool, null and the empty string: none of them is a collection.
  const char* inputs[] = {R"({"d":"abc"})", R"({"d":7})", R"({"d":true})", R"({"d":null})", R"({"d":""})"};
  for (const char* in : inputs) {
    // Over a collection a body of false would make every false; over a scalar every is undefined
    // whatever the body, so r is undefined and the row expects [].
    rows.push_back({"every over input scalar", {"package p\nr if { every v in input.d { false } }"}, in, "x = data.p.r",
                    "[]"});
    rows.push_back({"every key value over input scalar", {"package p\nr if { every k, v in input.d { true } }"}, in,
                    "x = data.p.r", "[]"});
    // The undefined every leaves every_ok undefined, and not of it is true, so a negated check
    // does pass on a scalar.
    rows.push_back({"not every over scalar", {"package p\nr if { not every_ok }\nevery_ok if { every v in input.d { true } }"},
                    in, "x = data.p.r", "[true]"});
    rows.push_back({"some in scalar", {}, in, "some v in input.d; x = v", "[]"});
    rows.push_back({"some key value in scalar", {}, in, "some k, v in input.d; x = [k, v]", "[]"});
    // Membership gives false rather than undefined, so x is bound and the row expects [false].
    rows.push_back({"membership in scalar", {}, in, "x = (1 in input.d)", "[false]"});
  }
  // The same rule for domains that are literals or computed, plus the passing cases over sets and
  // objects. In the comprehension row "s" is skipped because its every is undefined, while [1] and
  // the empty [] both pass, giving [true, true].
  rows.insert(rows.end(), {
      {"every over literal string", {"package p\nr if { every c in \"ab\" { c == \"a\" } }"}, "", "x = data.p.r", "[]"},
      {"every over number literal", {"package p\nr if { every c in 3 { true } }"}, "", "x = data.p.r", "[]"},
      {"every over builtin result", {"package p\nr if { every c in concat(\"\", [\"a\"]) { true } }"}, "",
       "x = data.p.r", "[]"},
      {"every over function result", {"package p\nf(_) := 1\nr if { every c in f(0) { true } }"}, "", "x = data.p.r",
       "[]"},
      {"every over rule value", {"package p\ns := \"x\"\nr if { every c in s { true } }"}, "", "x = data.p.r", "[]"},
      {"every over data scalar", {"package p\nr if { every c in data.q.v { true } }", "package q\nv := 5"}, "",
       "x = data.p.r", "[]"},
      {"every over undefined", {"package p\nr if { every c in input.missing { true } }"}, "{}", "x = data.p.r", "[]"},
      {"every over input itself", {"package p\nr if { every c in input { true } }"}, "\"s\"", "x = data.p.r", "[]"},
      {"every over set", {"package p\nr if { every c in {1, 2} { c > 0 } }"}, "", "x = data.p.r", "[true]"},
      {"every over empty object", {"package p\nr if { every c in {} { false } }"}, "", "x = data.p.r", "[true]"},
      {"every over object values", {"package p\nr if { every v in {\"a\": 1} { v == 1 } }"}, "", "x = data.p.r",
       "[true]"},
      {"every in comprehension", {}, R"({"xs":["s",[1],[]]})", "x = [ok | some d in input.xs; ok := true; every _ in d { true }]",
       "[[true,true]]"},
      {"membership in object values", {}, "", "x = [1 in {\"a\": 1}, \"a\" in {\"a\": 1}]", "[[true,false]]"},
      {"key value membership in scalar", {}, "", "x = (\"k\", 1 in \"k1\")", "[false]"},
  });
  // Five inputs of six rows each, plus fourteen fixed rows: 44 rows in all.
  RunTable(rows);
}

TEST(RegoSemantics, WithReplacesEverywhere) {
  // Replacing a path through a scalar turns input.a from 1 into {"b": 2}; on missing input the
  // path is built from nothing, giving {"a": 2}. Replacing data.q.v by 5 leaves v.w with nothing
  // to read, so r is undefined. not input.a with input.a as false is true although the real
  // input.a is true, and every passes on the replacement [1] although the real xs holds 0.
  RunTable({
      {"bare operand of :=", {"package p\nr := y if { y := input with input as {\"a\": 1} }"}, R"({"s":1})",
       "x = data.p.r", R"([{"a":1}])"},
      {"bare operand of =", {"package p\nr := y if { y = input with input as {\"a\": 1} }"}, R"({"s":1})",
       "x = data.p.r", R"([{"a":1}])"},
      {"bare data operand", {"package p\nr := y if { y := data.q with data.q as 3 }", "package q\nv := 1"}, "",
       "x = data.p.r", "[3]"},
      {"ref operand of :=", {"package p\nr := y if { y := input.a with input.a as [1] }"}, R"({"a":0})", "x = data.p.r",
       "[[1]]"},
      {"query term value", {}, R"({"a":1})", "x := 1; input.a with input.a as 5", "[1]"},
      {"non-object replacement", {"package p\nr := input"}, R"({"a":1})", "x = data.p.r with input as \"s\"",
       "[\"s\"]"},
      {"path through a scalar", {"package p\nr := input"}, R"({"a":1})", "x = data.p.r with input.a.b as 2",
       R"([{"a":{"b":2}}])"},
      {"path on missing input", {"package p\nr := input"}, "", "x = data.p.r with input.a as 2", R"([{"a":2}])"},
      {"two replacements", {"package p\nr := [input.a, input.b]"}, "{}",
       "x = data.p.r with input.a as 1 with input.b as 2", "[[1,2]]"},
      {"data rule replaced by scalar then read below", {"package p\nr := data.q.v.w", "package q\nv := {\"w\": 1}"},
       "", "x = data.p.r with data.q.v as 5", "[]"},
      {"data package replaced", {"package p\nr := data.q.v", "package q\nv := 1"}, "",
       "x = data.p.r with data.q as {\"v\": 2}", "[2]"},
      {"data base document replaced", {"package p\nr := data.cfg.limit"}, "", "x = data.p.r with data.cfg.limit as 3",
       "[3]", nullptr, nullptr, R"({"cfg":{"limit":1}})"},
      {"partial set replaced", {"package p\ns contains 1\nr := count(s)"}, "", "x = data.p.r with data.p.s as {1, 2, 3}",
       "[3]"},
      {"function replaced by value", {"package p\nf(_) := 1\nr := f(0)"}, "", "x = data.p.r with data.p.f as 9", "[9]"},
      {"function replaced by function", {"package p\nf(_) := 1\ng(_) := 2\nr := f(0)"}, "",
       "x = data.p.r with data.p.f as data.p.g", "[2]"},
      {"builtin replaced by builtin", {"package p\nr := upper(\"a\")"}, "", "x = data.p.r with upper as lower", "[\"a\"]"},
      {"outer value unchanged after with", {"package p\nr := [y, z] if { y := input.a with input.a as 2; z := input.a }"},
       R"({"a":1})", "x = data.p.r", "[[2,1]]"},
      {"negated expression", {"package p\nr if { not input.a with input.a as false }"}, R"({"a":true})", "x = data.p.r",
       "[true]"},
      {"every under with", {"package p\nr if { every v in input.xs { v > 0 } with input.xs as [1] }"}, R"({"xs":[0]})",
       "x = data.p.r", "[true]"},
  });
}

// Rules at a path define the document there; base data at the same path is
// hidden from references, and the rest of the base document stays visible.
TEST(RegoSemantics, BaseAndVirtualDocuments) {
  const char* data = R"({"p":{"r":1,"s":{"x":1},"base":"b"}})";
  // The module defines only r, so r's base value 1 is hidden while base and s stay visible; a
  // partial set s replaces the base object {"x":1} entirely and prints as [3]. In the last row no
  // rule defines s, so data.p.s.x reads the base value 1.
  RunTable({
      {"rule hides base value", {"package p\nr := 2"}, "", "x = data.p.r", "[2]", nullptr, nullptr, data},
      {"package mixes base and rules", {"package p\nr := 2"}, "", "x = data.p", R"([{"base":"b","r":2,"s":{"x":1}}])",
       nullptr, nullptr, data},
      {"object rule hides base object", {"package p\ns[k] := 2 if k := \"y\""}, "", "x = data.p.s", R"([{"y":2}])",
       nullptr, nullptr, data},
      {"partial set over base", {"package p\ns contains 3"}, "", "x = data.p", R"([{"base":"b","r":1,"s":[3]}])",
       nullptr, nullptr, data},
      {"base below a package", {"package p.t\nv := 1"}, "", "x = data.p.base", "[\"b\"]", nullptr, nullptr, data},
      {"root document", {"package p\nr := 2"}, "", "x = data.p.s.x", "[1]", nullptr, nullptr, data},
  });
}

TEST(RegoSemantics, UnificationAndAssignment) {
  // A variable bound earlier acts as a constant: with y := 3, [x, y] cannot match [1, 2]. In some
  // ... in, the bindings of a failed member are undone before the next one: [6, 5] fails x < y,
  // leaving x = 1 and x = 3. If one call inside an array is undefined the whole array is too, so r
  // is undefined because the 2 of f([2, 2, 3]) does not match the constant 1.
  RunTable({
      {"array pattern", {}, "", "[x, 2] = [1, 2]", "[1]"},
      {"both sides have vars", {}, "", "[x, 1] = [2, y]", "[2]"},
      {"object pattern", {}, "", "{\"a\": x} = {\"a\": 5}", "[5]"},
      {"pattern mismatch", {}, "", "[x, 3] = [1, 2]", "[]"},
      {"length mismatch", {}, "", "[x] = [1, 2]", "[]"},
      {"assignment destructures", {}, "", "[a, x] := [1, 2]", "[2]"},
      {"comparison is not binding", {}, R"({"a":1})", "x := 1; x == input.a", "[1]"},
      {"body reordered for safety", {"package p\nr := y if { y > 1; y := input.a }"}, R"({"a":5})", "x = data.p.r",
       "[5]"},
      // Patterns of variables and constants, element by element.
      {"repeated variable", {}, "", "[x, x] = [1, 1]", "[1]"},
      {"repeated variable differs", {}, "", "[x, x] = [1, 2]", "[]"},
      {"bound variable in pattern", {}, "", "y := 2; [x, y] = [1, 2]", "[1]"},
      {"bound variable differs", {}, "", "y := 3; [x, y] = [1, 2]", "[]"},
      {"wildcards", {}, "", "[_, _, x] = [1, 2, 3]", "[3]"},
      {"constant in pattern selects", {}, "", R"(some [x, "a", _] in [[1, "a", 0], [2, "b", 0], [3, "a", 9]])",
       "[1,3]"},
      {"bindings undone between members", {}, "", "some [x, y] in [[1, 2], [3, 4], [6, 5]]; x < y", "[1,3]"},
      {"nested pattern", {}, "", "[[x], y, 3] = [[1], 2, 3]", "[1]"},
      {"nested pattern differs", {}, "", "[[x], 3] = [[1], 2]", "[]"},
      {"pattern in function parameters", {"package p\nf([a, 1, b]) := a + b\nr := [f([2, 1, 3]), f([2, 2, 3])]"}, "",
       "x = data.p.r", "[]"},
      {"pattern in function parameters matches", {"package p\nf([a, 1, b]) := a + b\nr := f([2, 1, 3])"}, "",
       "x = data.p.r", "[5]"},
  });
}

TEST(RegoSemantics, CompileErrors) {
  RunTable({
      {"unsafe head var", {"package p\nr := y if input.a"}, "", "x = data.p.r", nullptr, "rego_unsafe_var_error",
       "var y is unsafe"},
      {"unsafe var in negation", {"package p\nr if { not input.a[y] }"}, "", "x = data.p.r", nullptr,
       "rego_unsafe_var_error"},
      {"unknown function", {"package p\nr := nope(1)"}, "", "x = data.p.r", nullptr, "rego_type_error",
       "undefined function nope"},
      {"arity mismatch", {"package p\nr := count(1, 2, 3)"}, "", "x = data.p.r", nullptr, "rego_type_error"},
      {"assigned twice", {"package p\nr if { a := 1; a := 2 }"}, "", "x = data.p.r", nullptr, "rego_compile_error",
       "var a assigned above"},
      {"parse error has place", {"package p\n\nr := [1, 2"}, "", "x = data.p.r", nullptr, "rego_parse_error", "m0.rego:3:"},
      {"missing package", {"r := 1"}, "", "x = 1", nullptr, "rego_parse_error", "package expected"},
      {"conflicting rule kinds", {"package p\nr := 1\nr contains 2"}, "", "x = 1", nullptr, "rego_type_error"},
      {"recursion", {"package p\na if b\nb if a"}, "", "x = data.p.a", nullptr, "rego_recursion_error",
       "data.p.a -> data.p.b -> data.p.a"},
      {"recursive function", {"package p\nf(x) := f(x)\nr := 1"}, "", "x = data.p.r", nullptr, "rego_recursion_error"},
      {"rule reading its own package", {"package p\nr := count(data.p)"}, "", "x = 1", nullptr,
       "rego_recursion_error"},
  });
}

TEST(RegoSemantics, ValuesNumbersStrings) {
  // 9007199254740993 is 2^53 + 1, past the point where doubles hold every integer, so a floating
  // sum would not give ...994. 9223372036854775807 is the largest signed 64-bit integer, and
  // adding 1 must move to exact arithmetic rather than wrap. count of "héllo" is 5 code points,
  // although é takes two bytes in UTF-8. Mixed sets print in type order: null, numbers, strings,
  // arrays.
  RunTable({
      {"integer precision", {}, "", "x = 9007199254740993 + 1", "[9007199254740994]"},
      {"big integers stay exact", {}, "", "x = 123456789123456789123 * 10", "[1234567891234567891230]"},
      {"overflow goes exact", {}, "", "x = 9223372036854775807 + 1", "[9223372036854775808]"},
      {"int and float equal", {}, "", "x = 1 == 1.0", "[true]"},
      {"division", {}, "", "x = [4 / 2, 1 / 4]", "[[2,0.25]]"},
      {"code point length", {}, "", "x = count(\"h\u00e9llo\")", "[5]"},
      {"raw string", {}, "", "x = `a\\b`", "[\"a\\\\b\"]"},
      {"escapes", {}, "", "x = \"\\u00e9\\n\"", "[\"\u00e9\\n\"]"},
      {"set order is sorted", {}, "", "x = {3, \"a\", 1, [1], null}", "[[null,1,3,\"a\",[1]]]"},
      {"type order", {}, "", "x = [null < false, false < 0, 0 < \"\", \"\" < [], [] < {}, {} < set()]",
       "[[true,true,true,true,true,true]]"},
      {"set operations", {}, "", "x = [({1, 2} | {3}), {1, 2} & {2}, {1, 2} - {1}]", "[[[1,2,3],[2],[2]]]"},
      {"objects compare structurally", {}, "", "x = {\"a\": [1, {2}]} == {\"a\": [1, {2}]}", "[true]"},
  });
}

// The usage example of rego.h, kept here so that it cannot drift.
TEST(RegoSemantics, MetadataAnnotations) {
  // A package annotation with custom data, then rules with rule, document or no annotations; the
  // plain comment before plain must not be read as an annotation.
  const std::string policy = R"(# METADATA
# title: Tools
# description: Tool call checks
# scope: package
# custom:
#   team: security
package tools.checks

# METADATA
# title: Deny writes
# authors:
# - Ana Diaz <ana@example.com>
# - Ops
# related_resources:
# - https://example.com/policy
# organizations: [Orvik]
# custom:
#   severity: high
deny contains msg if {
  input.tool == "write"
  msg := rego.metadata.rule().custom.severity
}

info := rego.metadata.rule()

chain := rego.metadata.chain()

# METADATA
# scope: document
# title: Allow
allow := rego.metadata.rule().title if input.ok

allow := rego.metadata.rule().title if {
  input.also
}

# A plain comment is no annotation.
plain := rego.metadata.rule()
)";
  // A second module whose subpackages scope applies to every package under tools, so it appears in
  // the chain of the tools.checks rules.
  const std::string subpackages = R"(# METADATA
# scope: subpackages
# title: All tools
package tools
)";
  // The chain runs from the rule outward: the rule's own path with no annotations, then the
  // package annotation of tools.checks, then the subpackages one of tools. The document-scoped
  // title covers the second allow rule, which has no METADATA of its own, and input.also selects
  // only that body. A package scope on a rule, an unknown key or broken YAML is a parse error.
  RunTable({
      {"rule annotation", {policy}, R"({"tool": "write"})", "x = data.tools.checks.deny", R"([["high"]])"},
      {"rule without annotation", {policy}, "", "x = data.tools.checks.info", "[{}]"},
      {"comment without METADATA", {policy}, "", "x = data.tools.checks.plain", "[{}]"},
      {"chain of a rule without annotations", {policy, subpackages}, "", "x = data.tools.checks.chain",
       R"([[{"path":["tools","checks","chain"]},)"
       R"({"annotations":{"custom":{"team":"security"},"description":"Tool call checks","scope":"package","title":"Tools"},)"
       R"("path":["tools","checks"]},{"annotations":{"scope":"subpackages","title":"All tools"},"path":["tools"]}]])"},
      {"document scope covers every rule of the path", {policy}, R"({"also": true})", "x = data.tools.checks.allow",
       R"(["Allow"])"},
      {"outside rules", {}, "", "x = [rego.metadata.rule(), rego.metadata.chain()]", "[[{},[]]]"},
      {"unknown key", {"package p\n# METADATA\n# colour: red\nr := 1"}, "", "x = data.p.r", nullptr, "rego_parse_error",
       "invalid annotation key colour"},
      {"scope must fit", {"package p\n# METADATA\n# scope: package\nr := 1"}, "", "x = data.p.r", nullptr,
       "rego_parse_error", "annotation scope 'package' must be applied to package"},
      {"not yaml", {"package p\n# METADATA\n# title: [\nr := 1"}, "", "x = data.p.r", nullptr, "rego_parse_error"},
  });
  // Adds a rule whose authors and related_resources use both accepted shapes.
  auto o = testing::Run({policy + R"(
# METADATA
# authors:
# - Ana Diaz <ana@example.com>
# - <ops@example.com>
# related_resources:
# - https://example.com/policy
# - {ref: "https://example.com/b", description: B}
documented := rego.metadata.rule()
)"},
                        "", "x = data.tools.checks.documented");
  ASSERT_TRUE(o.ok) << o.error;
  // A "Name <email>" author splits into name and email, and a bare "<email>" gives only email; a
  // plain string resource becomes {"ref": ...} and an object keeps its fields; with no scope key
  // the rule's scope is reported as "rule".
  EXPECT_EQ(o.values,
            R"([{"authors":[{"email":"ana@example.com","name":"Ana Diaz"},{"email":"ops@example.com"}],)"
            R"("related_resources":[{"ref":"https://example.com/policy"},{"description":"B","ref":"https://example.com/b"}],)"
            R"("scope":"rule"}])");
}

// Runs the rego.h usage example step by step; with x = 2, the first row's only expression is true.
TEST(RegoEngine, HeaderExample) {
  rego::CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nallow if input.x > 1\n"});
  opts.capabilities = rego::Capabilities::Default().Without({"http.send"});
  auto q = rego::PrepareQuery("data.p.allow", opts);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  rego::EvalOptions eo;
  eo.input = *rego::Value::FromJSON(R"({"x": 2})");
  auto rs = q->Eval(eo);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->at(0).expressions[0], rego::Value::Bool(true));
}

TEST(RegoEngine, HostileSizesAreRefused) {
  // Deep nesting in policy text is a parse error, not a stack overflow.
  std::string deep = "package p\nr := " + std::string(5000, '[') + std::string(5000, ']');
  auto o = testing::Run({deep}, "", "x = data.p.r");
  EXPECT_EQ(o.code, "rego_parse_error") << o.error;
  // A long run of unary minus signs nests as deeply as the brackets do and is refused the same
  // way.
  std::string minus = "package p\nr := " + std::string(5000, '-') + "1";
  EXPECT_EQ(testing::Run({minus}, "", "x = data.p.r").code, "rego_parse_error");
  // Deep JSON documents are refused.
  EXPECT_FALSE(Value::FromJSON(std::string(5000, '[') + std::string(5000, ']')).has_value());
  // Huge ranges fail instead of exhausting memory.
  auto r = testing::Run({}, "", "x := count(numbers.range(1, 100000000000))", true);
  EXPECT_THAT(r.error, ::testing::HasSubstr("range too large"));
  // Numbers far apart in magnitude add without materialising the digits.
  auto big = testing::Run({}, "", "x := 1e1000000000 + 1 > 0");
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_EQ(big.values, "[true]");
}

TEST(RegoEngine, NonStrictBuiltinErrorsAreUndefined) {
  // regex.match takes the pattern first, so input.p = "(" is an invalid pattern and the call
  // fails.
  std::vector<std::string> mod = {"package p\nr := regex.match(input.p, \"x\")\nok := true"};
  auto o = testing::Run(mod, R"({"p":"("})", "x = data.p");
  ASSERT_TRUE(o.ok) << o.error;
  // Non-strict: r is left undefined and drops out of the package document, while ok remains.
  EXPECT_EQ(o.values, R"([{"ok":true}])");
  // The same failure with strict errors fails the whole evaluation.
  auto strict = testing::Run(mod, R"({"p":"("})", "x = data.p", true);
  EXPECT_FALSE(strict.ok);
  EXPECT_EQ(strict.code, "eval_builtin_error");
}

TEST(RegoEngine, CapabilitiesRestrictBuiltins) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nr := http.send({\"url\": \"x\"})"});
  opts.capabilities = Capabilities::Default().Without({"http.send", "opa.runtime", "net.lookup_ip_addr"});
  auto q = PrepareQuery("data", opts);
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message(), ::testing::HasSubstr("http.send"));
  EXPECT_THAT(q.error().message(), ::testing::HasSubstr("policy.rego:2:"));
  // The same options compile once the module calls only count, which is still allowed.
  opts.modules[0].text = "package p\nr := count([1])";
  EXPECT_TRUE(PrepareQuery("data", opts).has_value());
  EXPECT_FALSE(opts.capabilities->Allows("http.send"));
  EXPECT_TRUE(opts.capabilities->Allows("regex.match"));
}

TEST(RegoEngine, ExpressionValuesAndBindings) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nallow := true"});
  // Query data has no variables, so the single row has no bindings and one expression: the whole
  // data document.
  auto q = PrepareQuery("data", opts);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto rs = q->Eval(EvalOptions{});
  ASSERT_TRUE(rs.has_value());
  ASSERT_EQ(rs->size(), 1u);
  ASSERT_EQ(rs->at(0).expressions.size(), 1u);
  EXPECT_EQ(rs->at(0).expressions[0].ToJSON(), R"({"p":{"allow":true}})");
}

// The data document of packages without base data is put together
// directly from the rules; with base data it goes through the merging
// assembly. Both must give the same members: complete rules, sets (an
// empty one included), no member for an undefined rule or a function.
TEST(RegoEngine, WholeDocumentWithAndWithoutBaseData) {
  // Compiles the same two modules with or without base data and returns the data document's JSON,
  // or an empty string on any failure.
  auto eval = [](std::optional<Value> data) {
    CompileOptions opts;
    // a.b holds a complete rule, a set of two members, an empty set, an undefined rule and a
    // function; a.c calls its own function.
    opts.modules.push_back({"b.rego",
                            "package a.b\nx := 1\ns contains v if { some v in [2, 1] }\n"
                            "e contains v if { some v in []; v }\nu := 1 if false\nf(y) := y\n"});
    opts.modules.push_back({"c.rego", "package a.c\ny := f(\"t\")\nf(v) := v\n"});
    opts.data = std::move(data);
    auto q = PrepareQuery("data", opts);
    EXPECT_TRUE(q.has_value()) << q.error().message();
    if (!q) return std::string();
    auto rs = q->Eval(EvalOptions{});
    EXPECT_TRUE(rs.has_value());
    return rs && rs->size() == 1 ? rs->at(0).expressions[0].ToJSON() : std::string();
  };
  // The set s prints sorted as [1,2], the empty set e stays as [], and neither u nor either
  // function f has a member.
  EXPECT_EQ(eval(std::nullopt), R"({"a":{"b":{"e":[],"s":[1,2],"x":1},"c":{"y":"t"}}})");
  // With base data the same rule members appear, joined by the base member q.
  EXPECT_EQ(eval(*Value::FromJSON(R"({"q":1})")), R"({"a":{"b":{"e":[],"s":[1,2],"x":1},"c":{"y":"t"}},"q":1})");
}

TEST(RegoEngine, PrintGoesToHook) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nr if { print(\"n =\", input.n, [1], input.missing) }"});
  auto q = PrepareQuery("data.p.r", opts);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  std::vector<std::string> lines;
  EvalOptions eo;
  eo.input = *Value::FromJSON(R"({"n":3})");
  // Records each printed line as the location, a space, then the text.
  eo.print = [&](std::string_view loc, std::string_view text) { lines.push_back(std::string(loc) + " " + std::string(text)); };
  ASSERT_TRUE(q->Eval(eo).has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "policy.rego:2:8 n = 3 [1] <undefined>");
}

TEST(RegoEngine, ClockIsReadOncePerEvaluation) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nr := [time.now_ns(), time.now_ns()]"});
  auto q = PrepareQuery("x = data.p.r", opts);
  ASSERT_TRUE(q.has_value());
  int calls = 0;
  EvalOptions eo;
  // Each clock read returns the next multiple of 1000, so a second read would show up as 2000.
  eo.now_ns = [&] { return ++calls * int64_t{1000}; };
  auto rs = q->Eval(eo);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->at(0).Binding("x")->ToJSON(), "[1000,1000]");
  // Both calls in one evaluation share the single read.
  EXPECT_EQ(calls, 1);
}

TEST(RegoEngine, CancelledContextStopsEvaluation) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nr := count([1 | some a in numbers.range(1, 300); some b in numbers.range(1, 300)])"});
  auto q = PrepareQuery("x = data.p.r", opts);
  ASSERT_TRUE(q.has_value());
  // Cancelled before Eval starts; the evaluation must fail with eval_cancel_error instead of
  // returning the count.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EvalOptions eo;
  eo.context = &ctx;
  auto rs = q->Eval(eo);
  ASSERT_FALSE(rs.has_value());
  const auto* info = base::As<ErrorInfo>(rs.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, "eval_cancel_error");
}

TEST(RegoEngine, AStepBoundStopsEvaluation) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", "package p\nr := count([1 | some a in numbers.range(1, 300); some b in numbers.range(1, 300)])"});
  auto q = PrepareQuery("x = data.p.r", opts);
  ASSERT_TRUE(q.has_value());
  EvalOptions eo;
  // Two nested ranges of 300 give 90000 iterations; the evaluation must stop at 5000 steps.
  eo.max_steps = 5000;
  auto rs = q->Eval(eo);
  ASSERT_FALSE(rs.has_value());
  const auto* info = base::As<ErrorInfo>(rs.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, "eval_cancel_error");
  EXPECT_THAT(rs.error().message(), ::testing::HasSubstr("evaluation exceeded 5000 steps"));
  eo.max_steps = 10000000;  // enough: the same query finishes
  rs = q->Eval(eo);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  // With the larger bound the count is 300 × 300 = 90000.
  EXPECT_EQ(rs->at(0).Binding("x")->ToJSON(), "90000");
}

// The step bound holds exactly, whatever its size: a query that takes n
// steps finishes under a bound of n and stops under n - 1.
TEST(RegoEngine, StepBoundIsExact) {
  // Each k gives k × 3 comprehension iterations, so the least bound that suffices grows with k.
  for (int k : {3, 100, 400, 800}) {
    SCOPED_TRACE(k);
    CompileOptions opts;
    opts.modules.push_back({"policy.rego", "package p\nr := count([1 | some a in numbers.range(1, " +
                                               std::to_string(k) + "); some b in numbers.range(1, 3)])"});
    auto q = PrepareQuery("x = data.p.r", opts);
    ASSERT_TRUE(q.has_value());
    // True when evaluation succeeds under the given step bound; each call builds fresh
    // EvalOptions.
    auto ok = [&](uint64_t bound) {
      EvalOptions eo;
      eo.max_steps = bound;
      return q->Eval(eo).has_value();
    };
    // 1 << 20 is 1048576 steps, asserted to be enough for every k, including 800 × 3 = 2400
    // iterations.
    uint64_t lo = 1, hi = 1 << 20;  // ok(hi), and the least such bound lies in [lo, hi]
    ASSERT_TRUE(ok(hi));
    // Binary search for the least bound that succeeds, assuming success is monotone in the bound;
    // the loop keeps ok(hi) true and ends with lo == hi.
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (ok(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    EXPECT_TRUE(ok(lo));
    // With lo = 1 there is no smaller bound to check.
    if (lo > 1) {
      EXPECT_FALSE(ok(lo - 1));
    }
    // Every bound above the least one is enough.
    for (uint64_t b = lo; b < lo + 2100; b += 97) EXPECT_TRUE(ok(b)) << b;
  }
}

TEST(RegoEngine, OnePreparedQueryManyThreads) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", R"(package p
import rego.v1

violations contains {"field": concat(".", [format_int(i, 10)]), "value": v} if {
	some i, v in input.values
	regex.match(`^sec`, v)
}

total := sum([n | some v in input.values; n := count(v)])
)"});
  // All threads below share this one PreparedQuery.
  auto q = PrepareQuery("x = data.p", opts);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  constexpr int kThreads = 8;
  constexpr int kIters = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread builds its own options and input; only q and the failure counter are shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        // Values are distinct across all threads: thread 2 at iteration 5 uses "sec605", so a
        // result from another evaluation would be caught.
        std::string v = "sec" + std::to_string(t * kIters + i);
        EvalOptions eo;
        eo.input = Value::Object({{Value::String("values"), Value::Array({Value::String("plain"), Value::String(v)})}});
        auto rs = q->Eval(eo);
        if (!rs || rs->size() != 1) {
          ++failures;
          continue;
        }
        const Value* x = rs->at(0).Binding("x");
        // total is count("plain") = 5 plus the length of v; only index 1 matches ^sec, so the
        // single violation has field "1".
        std::string want = R"({"total":)" + std::to_string(5 + v.size()) + R"(,"violations":[{"field":"1","value":")" + v + R"("}]})";
        // Failures are counted in an atomic and checked once all threads have joined.
        if (!x || x->ToJSON() != want) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Documents that read only constants and the stable input members are kept
// from one evaluation to the next; every change of what they read must be
// seen, and nothing that varies may be served from an earlier evaluation.
TEST(RegoEngine, KeptDocumentsFollowWhatTheyRead) {
  CompileOptions o;
  // cfg, words and table read only input.config and constants, so they may be kept; hit reads
  // input.text, other reads input.other, now reads the clock and bad fails in to_number.
  o.modules.push_back({"p.rego", R"(package p
import rego.v1
cfg := object.get(input, "config", {})
words := [lower(w) | some w in object.get(cfg, "words", [])]
table := {c | some c in split("A,B,C", ",")}
hit contains w if {
	some w in words
	contains(lower(input.text), w)
}
size := count(words)
other := count(object.get(input, "other", []))
now := time.now_ns()
bad := to_number("x")
)"});
  auto q = PrepareQuery("data.p", o);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // Static, so the strings outlive every Eval that holds the span over them.
  static const std::string kStable[] = {"config"};
  auto eval = [&](const std::string& input, bool strict = false) -> std::string {
    EvalOptions eo;
    eo.input = *Value::FromJSON(input);
    eo.stable_input_keys = kStable;
    eo.strict_builtin_errors = strict;
    // A fresh clock per evaluation, so now never depends on an earlier call.
    int64_t clock = 0;
    eo.now_ns = [&clock] { return ++clock; };
    auto rs = q->Eval(eo);
    if (!rs) return "error: " + rs.error().message();
    if (rs->empty()) return "undefined";
    const Value& v = (*rs)[0].expressions[0];
    std::string out;
    // Only these members are compared; an absent one prints as "-", as bad does in lax
    // evaluations.
    for (const char* k : {"words", "hit", "size", "other", "table", "bad"}) {
      const Value* m = v.Find(k);
      out += std::string(k) + "=" + (m ? m->ToJSON() : "-") + " ";
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* input;
    bool strict;
    const char* want;
  };
  // The second case changes the configuration, so words and size must be recomputed. The third
  // returns to the first configuration with a text that no longer matches, so hit must be []
  // although words is ["foo"] again. The fourth has no config, which makes cfg {} and words [].
  const Case cases[] = {
      {"first configuration", R"({"config":{"words":["Foo"]},"text":"a FOO b","other":[1]})", false,
       R"(words=["foo"] hit=["foo"] size=1 other=1 table=["A","B","C"] bad=- )"},
      {"configuration changed", R"({"config":{"words":["bar","baz"]},"text":"a FOO b","other":[1,2]})", false,
       R"(words=["bar","baz"] hit=[] size=2 other=2 table=["A","B","C"] bad=- )"},
      {"first again, other text", R"({"config":{"words":["Foo"]},"text":"no match","other":[]})", false,
       R"(words=["foo"] hit=[] size=1 other=0 table=["A","B","C"] bad=- )"},
      {"configuration absent", R"({"text":"foo"})", false, R"(words=[] hit=[] size=0 other=0 table=["A","B","C"] bad=- )"},
  };
  // The second round meets only configurations already seen and must still give the first round's
  // answers.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      EXPECT_EQ(eval(c.input, c.strict), c.want);
    }
  }
  // A built-in error kept as undefined for lax evaluations still fails a
  // strict one.
  EXPECT_THAT(eval(R"({"config":{"words":["Foo"]},"text":"x"})", true), ::testing::HasSubstr("eval_builtin_error"));
  // The clock is read afresh by every evaluation.
  EvalOptions eo;
  eo.input = *Value::FromJSON(R"({"config":{}})");
  eo.stable_input_keys = kStable;
  for (int64_t t : {5, 9}) {
    // Same input and stable keys each time; now must follow the clock, 5 and then 9.
    eo.now_ns = [t] { return t; };
    auto rs = q->Eval(eo);
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ((*rs)[0].expressions[0].Find("now")->ToJSON(), std::to_string(t));
  }
  // Under `with` nothing kept is used.
  auto w = PrepareQuery(R"(x := data.p.words with input.config as {"words": ["Zed"]})", o);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EvalOptions we;
  we.input = *Value::FromJSON(R"({"config":{"words":["Foo"]}})");
  we.stable_input_keys = kStable;
  auto rs = w->Eval(we);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ((*rs)[0].Binding("x")->ToJSON(), R"(["zed"])");
}

}  // namespace
}  // namespace orvik::rego
