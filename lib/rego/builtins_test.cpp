// Built-in functions: documented results and error cases. Each row is an
// expression evaluated as `x := <expr>` with strict built-in errors, so an
// error row names the error; without strict errors the same call is
// undefined (checked once per error row).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/rego/rego_test_util.h"

namespace orvik::rego {
namespace {

// One table entry for RunTable: an expression for the right side of `x := ...`, the JSON expected
// for x, and an optional error text. A row with error set is an error row, and its want is never
// read.
struct Row {
  // Rego source text, pasted after "x := " unchanged, so it may use any built-in and Rego's
  // backtick raw strings.
  const char* expr;
  // Compared with the JSON text inside brackets, so a string value is written with its own quotes,
  // e.g. "\"a\"". The quoted string "\"undefined\"" therefore never collides with the bare
  // undefined marker.
  const char* want;          // JSON of x; "undefined" for no result
  // Left at its default of nullptr, this makes a two-field entry a success row. Only a substring
  // is matched, so a row may name just the built-in, as the format_int and to_number rows do.
  const char* error = nullptr;  // substring of the strict error
};

// Evaluates each row in turn and checks it against its expected JSON or error. The ASSERT macros
// return from this function, so the first row that fails to evaluate stops the remaining rows of
// that table.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Many rows share one test, so the expression is attached to every failure message to show
    // which row broke.
    SCOPED_TRACE(r.expr);
    // The row text becomes the right side of an assignment, so each result is read back as the
    // binding of x.
    std::string q = std::string("x := ") + r.expr;
    // Runs the query with no modules and an empty input. The last argument is true here and false
    // for the lax run below, matching the strict and non-strict modes the header describes.
    auto o = testing::Run({}, "", q, true);
    if (r.error) {
      // An error row that evaluates cleanly prints what it produced instead, so the unexpected
      // value shows in the failure.
      ASSERT_FALSE(o.ok) << "got " << o.values;
      EXPECT_THAT(o.error, ::testing::HasSubstr(r.error));
      // The same query runs again without strict errors. The failing call must then turn into
      // plain undefinedness, so x gets no value.
      auto lax = testing::Run({}, "", q, false);
      ASSERT_TRUE(lax.ok) << lax.error;
      EXPECT_EQ(lax.values, "[]") << "a failing built-in is undefined without strict errors";
      // Skips the value checks, so the want field of an error row is never compared.
      continue;
    }
    ASSERT_TRUE(o.ok) << o.error;
    // values is a JSON array with one element per result, so "[]" means x has no value and a
    // single result such as 7 appears as "[7]".
    if (std::string(r.want) == "undefined") {
      EXPECT_EQ(o.values, "[]");
    } else {
      EXPECT_EQ(o.values, "[" + std::string(r.want) + "]");
    }
  }
}

// 7 / 2 gives 3.5, so dividing integers does not truncate. -7 % 3 gives -1, so the remainder takes
// the dividend's sign, and floor(-1.2) is -2, toward negative infinity. Division or remainder by
// zero, and % on a fraction, are strict errors. bits.lsh is not limited to 64 bits: 1 shifted by
// 64 is 2^64 and -3 shifted by 62 is -3 times 2^62, while a shift of 5000 is refused.
TEST(Builtins, Arithmetic) {
  // numbers.range counts down when the start exceeds the end, so range(3, 1) is [3,2,1], and both
  // ends must be integers. range_step(0, 10, 5) includes the end 10 because it falls on a step.
  RunTable({
      {"1 + 2 * 3", "7"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7 / 2", "3.5"},
      {"1 / 0", nullptr, "div: divide by zero"},
      {"1 % 0", nullptr, "rem: modulo by zero"},
      {"1.5 % 1", nullptr, "modulo on floating-point number"},
      {"\"a\" + 1", nullptr, "plus: operand 1 must be number but got string"},
      {"abs(-3)", "3"},
      {"round(2.5)", "3"},
      {"ceil(1.2)", "2"},
      {"floor(-1.2)", "-2"},
      {"numbers.range(1, 3)", "[1,2,3]"},
      {"numbers.range(3, 1)", "[3,2,1]"},
      {"numbers.range(1, 1.5)", nullptr, "operand 2 must be integer"},
      {"numbers.range_step(0, 10, 5)", "[0,5,10]"},
      // Fractions add and multiply as the decimals they are written as.
      {"0.1 + 0.2", "0.3"},
      {"0.3 - 0.1", "0.2"},
      {"1.1 * 1.1", "1.21"},
      {"sum([0.1, 0.2, 0.3])", "0.6"},
      {"product([0.1, 0.1, 10])", "0.1"},
      {"0.1 + 0.2 == 0.3", "true"},
      // Operands are checked in order.
      {"mul(null, null)", nullptr, "mul: operand 1 must be number but got null"},
      {"plus(null, \"a\")", nullptr, "plus: operand 1 must be number but got null"},
      {"minus(null, 1)", nullptr, "minus: operand 1 must be one of {number, set} but got null"},
      {"replace(1, 2, 3)", nullptr, "replace: operand 1 must be string but got number"},
      {"object.union(1, 2)", nullptr, "object.union: operand 1 must be object but got number"},
      {"bits.lsh(1, 64)", "18446744073709551616"},
      {"bits.lsh(-3, 62)", "-13835058055282163712"},
      {"bits.lsh(5, 2)", "20"},
      {"bits.lsh(1, 5000)", nullptr, "shift too large"},
  });
}

// count measures a string in characters: "été" is 3, though each é takes two bytes in UTF-8. sum,
// max and min accept sets as well as arrays. An empty array gives max no value rather than an
// error, and sort puts numbers before strings in the mixed row. all([true, 1]) is false, so the
// number 1 does not count as true there.
TEST(Builtins, Aggregates) {
  RunTable({
      {"count([1, 2])", "2"},
      {"count(\"\u00e9t\u00e9\")", "3"},
      {"count({\"a\": 1})", "1"},
      {"count(1)", nullptr, "count: operand 1 must be one of {array, object, set, string} but got number"},
      {"sum([1, 2.5])", "3.5"},
      {"sum({1, 2})", "3"},
      {"sum([\"a\"])", nullptr, "sum: operand 1 must be array of numbers"},
      {"product([2, 3])", "6"},
      {"max([1, 3, 2])", "3"},
      {"max([])", "undefined"},
      {"min({\"b\", \"a\"})", "\"a\""},
      {"sort([3, 1, \"a\"])", "[1,3,\"a\"]"},
      {"sort({2, 1})", "[1,2]"},
      {"any([false, true])", "true"},
      {"all([true, 1])", "false"},
  });
}

// String built-ins work on characters, not bytes: substring("héllo", 1, 3) skips h and takes
// "éll", and indexof finds l at 2 though é is two bytes. A length of -1 in substring runs to the
// end ("lo" from offset 3), and an offset past the end gives "". Of these substring rows, only the
// negative offset is an error. concat over a set joins in sorted order, split keeps the empty
// field between two commas, and to_number maps true to 1 and null to 0.
TEST(Builtins, Strings) {
  // Case mapping goes one character to one character. ß has no single-character upper case, so
  // upper leaves it as it is, and the title-case letter U+01C5 lowers to U+01C6. strings.replace_n
  // takes an object of old to new text, so "abc" becomes "12c". format_int turns -5.9 into "-6" in
  // base 10, while base 3 is rejected.
  RunTable({
      {"concat(\"/\", [\"a\", \"b\"])", "\"a/b\""},
      {"concat(\",\", {\"b\", \"a\"})", "\"a,b\""},
      {"concat(\",\", [1])", nullptr, "concat: operand 2 must be array of strings"},
      {"contains(\"abc\", \"bc\")", "true"},
      {"startswith(\"abc\", \"ab\")", "true"},
      {"endswith(\"abc\", \"bc\")", "true"},
      {"endswith(\"c\", \"bc\")", "false"},
      {"lower(\"AbC\u00c9\")", "\"abc\u00e9\""},
      {"upper(\"abc\")", "\"ABC\""},
      // Every script, by the Unicode simple case mappings.
      {"lower(\"\u0391\u0392\u0414\u0531\u10A0\uFF21\u01C5\")", "\"\u03b1\u03b2\u0434\u0561\u2d00\uff41\u01c6\""},
      {"upper(\"\u00e9\u0561\u2d00\uff41\u00df\")", "\"\u00c9\u0531\u10a0\uff21\u00df\""},
      {"lower(1)", nullptr, "lower: operand 1 must be string but got number"},
      {"split(\"a,b,,c\", \",\")", "[\"a\",\"b\",\"\",\"c\"]"},
      {"replace(\"aaa\", \"a\", \"b\")", "\"bbb\""},
      {"strings.replace_n({\"a\": \"1\", \"b\": \"2\"}, \"abc\")", "\"12c\""},
      {"trim(\"xxhixx\", \"x\")", "\"hi\""},
      {"trim_left(\"xxhi\", \"x\")", "\"hi\""},
      {"trim_right(\"hi//\", \"/\")", "\"hi\""},
      {"trim_prefix(\"prefix-x\", \"prefix-\")", "\"x\""},
      {"trim_suffix(\"a.rego\", \".rego\")", "\"a\""},
      {"trim_space(\" \\t a \\n\")", "\"a\""},
      {"substring(\"h\u00e9llo\", 1, 3)", "\"\u00e9ll\""},
      {"substring(\"hello\", 3, -1)", "\"lo\""},
      {"substring(\"hello\", 9, 2)", "\"\""},
      {"substring(\"hello\", -1, 2)", nullptr, "substring: negative offset"},
      {"indexof(\"h\u00e9llo\", \"l\")", "2"},
      {"indexof(\"abc\", \"z\")", "-1"},
      {"indexof_n(\"abab\", \"b\")", "[1,3]"},
      {"format_int(255, 16)", "\"ff\""},
      {"format_int(-5.9, 10)", "\"-6\""},
      {"format_int(1, 3)", nullptr, "format_int"},
      {"strings.reverse(\"ab\u00e9\")", "\"\u00e9ba\""},
      {"strings.count(\"cheese\", \"e\")", "3"},
      {"strings.any_prefix_match([\"abc\"], [\"x\", \"ab\"])", "true"},
      {"strings.any_suffix_match(\"abc\", \"bc\")", "true"},
      {"strings.any_prefix_match(1, \"a\")", nullptr, "operand 1 must be one of {string, set, array}"},
      {"to_number(\"42\")", "42"},
      {"to_number(\"-1.5\")", "-1.5"},
      {"to_number(true)", "1"},
      {"to_number(null)", "0"},
      {"to_number(\"x\")", nullptr, "to_number"},
  });
}

// range with index and element variables yields "0:a 1:b ", and range over an empty array falls to
// its else branch. if/else if picks the first true branch: false is skipped and 1 counts. Under
// not, an empty string counts as false. Dashes inside the braces trim the spaces beside them, so
// "[1][2.5]" has none. A missing key prints "<no value>", and a nested object prints as map[k:[1
// s]].
TEST(Builtins, RenderTemplate) {
  // Parse errors carry the built-in's name and "template:" before the message. An unknown
  // function, an undefined variable and an unbalanced end are all strict errors, and data that is
  // not an object is rejected as operand 2.
  RunTable({
      {"strings.render_template(\"{{.test}}\", {\"test\": \"hello world\"})", "\"hello world\""},
      {"strings.render_template(\"{{range $i, $n := .items}}{{$i}}:{{$n}} {{end}}\", {\"items\": [\"a\", \"b\"]})",
       "\"0:a 1:b \""},
      {"strings.render_template(\"{{range .xs}}x{{else}}none{{end}}\", {\"xs\": []})", "\"none\""},
      {"strings.render_template(\"{{if .ok}}yes{{else if .maybe}}maybe{{else}}no{{end}}\", {\"ok\": false, \"maybe\": 1})",
       "\"maybe\""},
      {"strings.render_template(\"{{if not .ok}}no{{end}}\", {\"ok\": \"\"})", "\"no\""},
      {"strings.render_template(\"{{- range .xs -}} [{{.}}] {{- end}}\", {\"xs\": [1, 2.5]})", "\"[1][2.5]\""},
      {"strings.render_template(\"{{with .a}}{{.b}}{{end}}|{{.missing}}|{{len .xs}}|{{index .m \\\"k\\\"}}|{{eq .n 3}}\", "
       "{\"a\": {\"b\": \"B\"}, \"xs\": [1, 2], \"m\": {\"k\": \"v\"}, \"n\": 3})",
       "\"B|<no value>|2|v|true\""},
      {"strings.render_template(\"{{.m}}\", {\"m\": {\"k\": [1, \"s\"]}})", "\"map[k:[1 s]]\""},
      {"strings.render_template(\"{{/* note */}}a{{ $v := .x }}{{$v}}{{.x | print}}\", {\"x\": 1})", "\"a11\""},
      {"strings.render_template(\"{{.x\", {})", nullptr, "strings.render_template: template: unclosed action"},
      {"strings.render_template(\"{{if .x}}\", {})", nullptr, "unexpected EOF"},
      {"strings.render_template(\"{{end}}\", {})", nullptr, "unexpected {{end}}"},
      {"strings.render_template(\"{{nope .x}}\", {})", nullptr, "function \"nope\" not defined"},
      {"strings.render_template(\"{{$y}}\", {})", nullptr, "undefined variable \"$y\""},
      {"strings.render_template(\"x\", [])", nullptr, "operand 2 must be object"},
  });
}

// %v renders Rego values with ", " between elements and sets in braces. %s keeps every digit of a
// 21-digit integer, and %% prints one percent sign. A verb with no argument left prints
// "%!s(MISSING)" in place instead of failing, while arguments that are not an array are an error.
// %.1s counts characters and keeps the whole é, but "%.2x" of "héllo" takes two bytes: 68 and the
// first byte of é, c3.
TEST(Builtins, Sprintf) {
  // "%5d" right-aligns 42 in five places, "%-3s" left-aligns "a" in three, and "%.2f" rounds
  // 3.14159 to 3.14. On strings a space flag separates bytes and # adds 0x, giving the three forms
  // in the last %x row.
  RunTable({
      {"sprintf(\"%s=%d\", [\"a\", 5])", "\"a=5\""},
      {"sprintf(\"%v %v %v\", [\"s\", [1, \"x\"], {\"k\": {1}}])", R"("s [1, \"x\"] {\"k\": {1}}")"},
      {"sprintf(\"%.2f|%5d|%-3s|\", [3.14159, 42, \"a\"])", "\"3.14|   42|a  |\""},
      {"sprintf(\"%x %o %b\", [255, 8, 5])", "\"ff 10 101\""},
      {"sprintf(\"%q\", [\"a\\\"b\"])", R"("\"a\\\"b\"")"},
      {"sprintf(\"%s\", [123456789123456789123])", "\"123456789123456789123\""},
      {"sprintf(\"%d%%\", [5])", "\"5%\""},
      {"sprintf(\"%s %s\", [\"a\"])", "\"a %!s(MISSING)\""},
      {"sprintf(\"%d\", \"a\")", nullptr, "sprintf: operand 2 must be array"},
      // Strings under %x are bytes: the precision counts bytes, not characters.
      {"sprintf(\"%.2x\", [\"h\u00e9llo\"])", "\"68c3\""},
      {"sprintf(\"%.3X\", [\"abcd\"])", "\"616263\""},
      {"sprintf(\"% x|%#x|%# x\", [\"ab\", \"ab\", \"ab\"])", "\"61 62|0x6162|0x61 0x62\""},
      {"sprintf(\"%.1s\", [\"\u00e9t\u00e9\"])", "\"\u00e9\""},
  });
}

// Pattern errors name the built-in, then "error parsing regexp:", the reason, and the failing part
// in backticks. regex.is_valid returns false, not an error, both for a bad pattern and for a
// non-string. regex.find_n with -1 returns every match, and x* on "ab" matches empty three times:
// before a, between the letters and after b. An optional group that did not take part gives "" in
// submatch results.
TEST(Builtins, Regex) {
  // In regex.replace, $0 is the whole match and ${1} or $2 name groups. Text with no match comes
  // back unchanged, multi-byte characters included, so count stays 5 for "héllo". An empty input
  // with x* matches once, giving "y".
  RunTable({
      {"regex.match(`^a+$`, \"aaa\")", "true"},
      {"regex.match(`(?i)DROP`, \"drop table\")", "true"},
      {"regex.match(`b`, \"abc\")", "true"},
      {"regex.match(`(`, \"x\")", nullptr, "regex.match: error parsing regexp: missing closing ): `(`"},
      {"regex.match(`a**`, \"x\")", nullptr, "error parsing regexp: invalid nested repetition operator: `**`"},
      {"regex.split(`[a`, \"x\")", nullptr, "regex.split: error parsing regexp: missing closing ]: `[a`"},
      {"regex.is_valid(`[a-`)", "false"},
      {"regex.is_valid(1)", "false"},
      {"regex.find_n(`a.`, \"a1 a2 a3\", 2)", "[\"a1\",\"a2\"]"},
      {"regex.find_n(`a.`, \"a1 a2 a3\", -1)", "[\"a1\",\"a2\",\"a3\"]"},
      {"regex.find_n(`x*`, \"ab\", -1)", "[\"\",\"\",\"\"]"},
      {"regex.find_all_string_submatch_n(`(a)(\\d)?`, \"a1 a\", -1)", "[[\"a1\",\"a\",\"1\"],[\"a\",\"a\",\"\"]]"},
      {"regex.split(`,\\s*`, \"a, b,c\")", "[\"a\",\"b\",\"c\"]"},
      {"regex.replace(\"a1b22\", `\\d+`, \"<$0>\")", "\"a<1>b<22>\""},
      {"regex.replace(\"john smith\", `(\\w+) (\\w+)`, \"$2 ${1}\")", "\"smith john\""},
      {"regex.replace(\"nothing here\", `\\d+`, \"#\")", "\"nothing here\""},
      {"count(regex.replace(\"h\u00e9llo\", `\\d+`, \"#\"))", "5"},
      {"regex.replace(\"\", `x*`, \"y\")", "\"y\""},
  });
}

// regex.template_match treats only the text between the two delimiter strings as a regular
// expression and everything else literally, so the dot in "a.b<x+>" must be a real dot and "aXbxx"
// fails. Balanced braces inside the pattern part, as in {[0-9]{3}}, are allowed: "123" passes and
// "1234" fails the three-digit match. An unclosed delimiter is an error.
TEST(Builtins, RegexTemplatesAndGlobIntersections) {
  // regex.globs_match is true when some string matches both patterns: "a+" and "a*b*" share "a",
  // while "[a-z]+" and "[0-9]*" share no string at all. A malformed pattern is named in the error
  // after the prefix "input:".
  RunTable({
      {"regex.template_match(\"urn:foo:{.*}\", \"urn:foo:bar:baz\", \"{\", \"}\")", "true"},
      {"regex.template_match(\"urn:foo:{[0-9]{3}}\", \"urn:foo:123\", \"{\", \"}\")", "true"},
      {"regex.template_match(\"urn:foo:{[0-9]{3}}\", \"urn:foo:1234\", \"{\", \"}\")", "false"},
      {"regex.template_match(\"a.b<x+>\", \"aXbxx\", \"<\", \">\")", "false"},  // literal parts are literal
      {"regex.template_match(\"a{b\", \"ab\", \"{\", \"}\")", nullptr, "regex.template_match: unbalanced braces"},
      {"regex.template_match(\"{(}\", \"(\", \"{\", \"}\")", nullptr, "error parsing regexp"},
      {"regex.globs_match(\"a.a.[0-9]+z\", \".b.b2359825792*594823z\")", "true"},
      {"regex.globs_match(\"[a-z]+\", \"[0-9]*\")", "false"},
      {"regex.globs_match(\"a*\", \"b*\")", "false"},  // only the empty string is common
      {"regex.globs_match(\"a+\", \"a*b*\")", "true"},
      {"regex.globs_match(\"[a\", \"a\")", nullptr, "regex.globs_match: input:[a is not a valid glob pattern"},
  });
}

TEST(Builtins, Glob) {
  RunTable({
      {"glob.match(\"**/.env\", [\"/\"], \"/srv/app/.env\")", "true"},
      {"glob.match(\"**/.env.*\", [\"/\"], \"/srv/app/.env.local\")", "true"},
      {"glob.match(\"*.txt\", [\"/\"], \"dir/a.txt\")", "false"},
      {"glob.match(\"delete_*\", [], \"delete_file\")", "true"},
      {"glob.match(\"delete_*\", [], \"delete_file.bak\")", "false"},
      {"glob.match(\"delete_*\", null, \"delete_x\")", "true"},
      {"glob.match(\"a?c\", [], \"abc\")", "true"},
      {"glob.match(\"[a-c]x\", [], \"bx\")", "true"},
      {"glob.match(\"[!a-c]x\", [], \"bx\")", "false"},
      {"glob.match(\"{cat,dog}s\", [], \"dogs\")", "true"},
      {"glob.match(\"\\\\*\", [], \"*\")", "true"},
      // The literal start, end and middle runs a match must hold.
      {"glob.match(\"ab*b\", [], \"ab\")", "false"},
      {"glob.match(\"ab*b\", [], \"abb\")", "true"},
      {"glob.match(\"**/.gcloud/**/credentials.db\", [\"/\"], \"/h/.gcloud/x/y/credentials.db\")", "true"},
      {"glob.match(\"**/.gcloud/**/credentials.db\", [\"/\"], \"/h/.config/x/credentials.db\")", "false"},
      {"glob.match(\"**/caf\u00e9/*\", [\"/\"], \"/srv/caf\u00e9/menu\")", "true"},
      {"glob.match(\"**/caf\u00e9/*\", [\"/\"], \"/srv/cafe/menu\")", "false"},
      {"glob.match(\"x\\\\*y\", [], \"x*y\")", "true"},
      {"glob.match(\"x\\\\*y\", [], \"xay\")", "false"},
      {"glob.match(\"{a,b}c\", [], \"bc\")", "true"},
      // Delimiters: only one-character strings count, a non-ASCII one too.
      {"glob.match(\"a*b\", [\"\u00e9\"], \"a\u00e9b\")", "false"},
      {"glob.match(\"a*b\", [\"\u00e9\"], \"a/b\")", "true"},
      {"glob.match(\"a*b\", [\"//\", \"\"], \"a/b\")", "true"},
      {"glob.match(\"a*b\", [\"\", \"/\"], \"a/b\")", "false"},
      {"glob.match(\"\", [], \"\")", "true"},
      {"glob.match(\"\", [], \"a\")", "false"},
      {"glob.match(\"[\", [], \"x\")", nullptr, "glob.match"},
      // One pattern value with several delimiter lists in one evaluation,
      // and one list value with several patterns.
      {"[glob.match(p, d, \"a.b\") | p := \"*\"; some d in [[\".\"], [], null, [\"/\"], [\"b\"]]]",
       "[false,false,false,true,false]"},
      {"[glob.match(p, d, \"x/y\") | d := [\"/\"]; some p in [\"*\", \"x/*\", \"*/y\", \"**\", \"x*\"]]",
       "[false,true,true,true,false]"},
      {"glob.match(\"*\", [1], \"x\")", nullptr, "glob.match: operand 2 must be array of strings"},
      {"glob.match(\"*\", \"/\", \"x\")", nullptr, "glob.match: operand 2 must be array"},
      {"glob.match(\"*\", [\"/\"], 1)", nullptr, "glob.match: operand 3 must be string"},
  });
}

// Sets come back as sorted JSON arrays, so intersection({{1, 2}, {2, 3}}) prints [2] and
// object.keys gives ["a","b"]. array.slice clamps out-of-range bounds, so -5 and 9 on two elements
// return both. object.get walks a key path and returns the default when a step is missing.
// object.union merges nested objects key by key, while a scalar from the second operand wins,
// giving b 2.
TEST(Builtins, ArraysSetsObjectsTypes) {
  // object.remove drops the listed keys, object.filter keeps only the listed keys, and
  // object.subset accepts {"a": 1} as part of {"a": 1, "b": 2}.
  RunTable({
      {"array.concat([1], [2])", "[1,2]"},
      {"array.slice([1, 2, 3, 4], 1, 3)", "[2,3]"},
      {"array.slice([1, 2], -5, 9)", "[1,2]"},
      {"array.reverse([1, 2])", "[2,1]"},
      {"intersection({{1, 2}, {2, 3}})", "[2]"},
      {"union({{1}, {2}})", "[1,2]"},
      {"object.get({\"a\": {\"b\": 1}}, [\"a\", \"b\"], 0)", "1"},
      {"object.get({\"a\": 1}, \"z\", \"d\")", "\"d\""},
      {"object.keys({\"b\": 1, \"a\": 2})", "[\"a\",\"b\"]"},
      {"object.keys(\"x\")", nullptr, "object.keys: operand 1 must be object but got string"},
      {"object.union({\"a\": {\"x\": 1}, \"b\": 1}, {\"a\": {\"y\": 2}, \"b\": 2})", R"({"a":{"x":1,"y":2},"b":2})"},
      {"object.union_n([{\"a\": 1}, {\"b\": 2}])", R"({"a":1,"b":2})"},
      {"object.remove({\"a\": 1, \"b\": 2}, [\"a\"])", R"({"b":2})"},
      {"object.filter({\"a\": 1, \"b\": 2}, {\"a\"})", R"({"a":1})"},
      {"object.subset({\"a\": 1, \"b\": 2}, {\"a\": 1})", "true"},
      {"[is_string(\"a\"), is_number(1), is_boolean(false), is_null(null), is_array([]), is_set(set()), is_object({})]",
       "[true,true,true,true,true,true,true]"},
      {"[type_name(1), type_name(set()), type_name({})]", "[\"number\",\"set\",\"object\"]"},
  });
}

// base64.decode rejects the one-character input "a", and base64url.decode accepts the unpadded
// "YQ" that encode_no_pad writes. The base64url row encodes the UTF-8 bytes of ÿþ, and the
// underscore in its output comes from the URL alphabet. urlquery writes a space as + and & as %26.
// decode_object turns a repeated key into a list and a key with no value into [""].
TEST(Builtins, Encoding) {
  RunTable({
      {"base64.encode(\"hello\")", "\"aGVsbG8=\""},
      {"base64.decode(\"aGVsbG8=\")", "\"hello\""},
      {"base64.decode(\"a\")", nullptr, "base64.decode: illegal base64 data"},
      {"base64.is_valid(\"aGk=\")", "true"},
      {"base64url.encode(\"\\u00ff\\u00fe\")", "\"w7_Dvg==\""},
      {"base64url.encode_no_pad(\"a\")", "\"YQ\""},
      {"base64url.decode(\"YQ\")", "\"a\""},
      {"hex.encode(\"hi\")", "\"6869\""},
      {"hex.decode(\"6869\")", "\"hi\""},
      {"hex.decode(\"zz\")", nullptr, "hex.decode"},
      {"urlquery.encode(\"a b&c\")", "\"a+b%26c\""},
      {"urlquery.decode(\"a+b%26c\")", "\"a b&c\""},
      {"urlquery.encode_object({\"a\": \"1\", \"b\": [\"x\", \"y\"]})", "\"a=1&b=x&b=y\""},
      {"urlquery.decode_object(\"a=1&a=2&b=\")", R"({"a":["1","2"],"b":[""]})"},
      {"json.marshal({\"a\": [1, \"<\"]})", R"("{\"a\":[1,\"\\u003c\"]}")"},
      {"json.unmarshal(`{\"a\": 12345678901234567890}`)", R"({"a":12345678901234567890})"},
      {"json.unmarshal(\"{\")", nullptr, "json.unmarshal"},
      {"json.is_valid(\"[1]\")", "true"},
      {"json.is_valid(\"[1\")", "false"},
      // A prefix alone asks for one member or element per line.
      {"json.marshal_with_options({\"a\": [1, {}], \"b\": set()}, {\"prefix\": \"> \", \"indent\": \"\"})",
       R"("{\n> \"a\": [\n> 1,\n> {}\n> ],\n> \"b\": []\n> }")"},
      {"json.marshal_with_options([1, [2]], {\"indent\": \"  \"})", R"("[\n  1,\n  [\n    2\n  ]\n]")"},
      // Bytes that are not UTF-8 come out as U+FFFD, so the text is JSON.
      {"json.marshal(base64.decode(\"/w==\"))", R"("\"\\ufffd\"")"},
      {"json.marshal(\"\u2028\")", R"("\"\\u2028\"")"},
      {"json.unmarshal(base64.decode(\"Iv8i\"))", "\"\xEF\xBF\xBD\""},
      {"json.is_valid(\"[1] [2]\")", "false"},
  });
}

// yaml.marshal writes block style, one key or "- " list item per line, while an empty array stays
// "[]". Each string must come back as a string even when its plain form would read as a boolean,
// number, null, mapping, list item or comment. A set comes back as a list, a 20-digit integer
// stays exact, and a newline inside a string survives.
TEST(Builtins, YAMLMarshalReadsBack) {
  // The round trips feed yaml.marshal's text straight to yaml.unmarshal, so a mismatch there does
  // not show which side differs. The first two rows pin the written text alone.
  RunTable({
      {"yaml.marshal({\"a\": 1, \"b\": [\"x\", true, null]})", R"("a: 1\nb:\n- x\n- true\n- null\n")"},
      {"yaml.marshal([])", R"("[]\n")"},
      // Strings whose plain form would read back as another type are quoted.
      {"yaml.unmarshal(yaml.marshal([\"true\", \"1e3\", \"null\", \"\", \"0x1F\", \"yes\", \"a: b\", \"- x\", \"#c\"]))",
       R"(["true","1e3","null","","0x1F","yes","a: b","- x","#c"])"},
      {"yaml.unmarshal(yaml.marshal({\"k\": {\"n\": 12345678901234567890, \"f\": 1.5, \"s\": {\"x\"}}}))",
       R"({"k":{"f":1.5,"n":12345678901234567890,"s":["x"]}})"},
      {"yaml.unmarshal(yaml.marshal(\"line one\\nline two\\u00e9\"))", R"("line one\nline twoé")"},
  });
}

// A failing document yields [false, errors]. Each error has desc, field and type, plus error,
// which is the field, ": " and the desc. Array items are named like "tags.2". A number with a
// fraction is not an integer, duplicate tags break uniqueItems, and "c" fails the enum reached
// through $ref.
TEST(Builtins, JSONSchema) {
  // The schema requires name, forbids unlisted keys, bounds name length and age, and points tag
  // items at an enum under definitions.
  const std::string person =
      R"j({"type": "object", "required": ["name"], "properties": {"name": {"type": "string", "minLength": 2},)j"
      R"j( "age": {"type": "integer", "minimum": 0}, "tags": {"type": "array", "items": {"$ref": "#/definitions/tag"},)j"
      R"j( "uniqueItems": true}}, "additionalProperties": false, "definitions": {"tag": {"enum": ["a", "b"]}}})j";
  // Captures person by reference, so each call splices the same schema text after the given
  // document.
  auto match = [&](const std::string& doc) { return "json.match_schema(" + doc + ", " + person + ")"; };
  // Holds owned strings because most expressions here are concatenated at run time, while Row only
  // points at characters.
  struct R {
    std::string expr, want;
    // Error rows still pass "undefined" as want, which RunTable never reads for error rows.
    const char* error = nullptr;
  };
  // A document given as a Rego string is parsed as JSON first. So "just a string" in plain quotes
  // fails to parse, while the backtick form is a JSON string and fails the object type instead.
  // With oneOf, 5 matches both branches and fails, while 1 matches only the integer one. Both the
  // numeric and the boolean form of exclusiveMaximum reject 3. A $ref to "#" recurses until too
  // deep, and a $ref outside the schema is refused.
  const std::vector<R> rows = {
      {match(R"j({"name": "Ada", "age": 36, "tags": ["a"]})j"), "[true,[]]"},
      {match(R"j(`{"name": "Ada"}`)j"), "[true,[]]"},  // a JSON text is parsed first
      {match(R"j({"age": -1})j"),
       R"j([false,[{"desc":"name is required","error":"(root): name is required","field":"(root)","type":"required"},)j"
       R"j({"desc":"Must be greater than or equal to 0","error":"age: Must be greater than or equal to 0","field":"age","type":"number_gte"}]])j"},
      {match(R"j({"name": "A", "x": 1})j"),
       R"j([false,[{"desc":"String length must be greater than or equal to 2","error":"name: String length must be greater than or equal to 2","field":"name","type":"string_gte"},)j"
       R"j({"desc":"Additional property x is not allowed","error":"(root): Additional property x is not allowed","field":"(root)","type":"additional_property_not_allowed"}]])j"},
      {match(R"j({"name": "Ada", "age": 1.5, "tags": ["a", "a", "c"]})j"),
       R"j([false,[{"desc":"Invalid type. Expected: integer, given: number","error":"age: Invalid type. Expected: integer, given: number","field":"age","type":"invalid_type"},)j"
       R"j({"desc":"array items[0,1] must be unique","error":"tags: array items[0,1] must be unique","field":"tags","type":"unique"},)j"
       R"j({"desc":"tags.2 must be one of the following: \"a\", \"b\"","error":"tags.2: tags.2 must be one of the following: \"a\", \"b\"","field":"tags.2","type":"enum"}]])j"},
      // Wrong-typed documents never pass an object schema.
      {match("\"just a string\""), "undefined", "operand 1 is not valid JSON"},
      {match("`\"just a string\"`"),
       R"j([false,[{"desc":"Invalid type. Expected: object, given: string","error":"(root): Invalid type. Expected: object, given: string","field":"(root)","type":"invalid_type"}]])j"},
      {"json.match_schema(5, {\"oneOf\": [{\"type\": \"integer\"}, {\"minimum\": 2}]})[0]", "false"},
      {"json.match_schema(1, {\"oneOf\": [{\"type\": \"integer\"}, {\"minimum\": 2}]})[0]", "true"},
      {"json.match_schema(3, {\"exclusiveMaximum\": 3})[0]", "false"},
      {"json.match_schema(3, {\"maximum\": 3, \"exclusiveMaximum\": true})[0]", "false"},
      {"json.match_schema(10, {\"multipleOf\": 2.5})[0]", "true"},
      {"json.match_schema({\"a\": 1}, {\"if\": {\"required\": [\"a\"]}, \"then\": {\"required\": [\"b\"]}})[0]", "false"},
      {"json.match_schema(`\"2026-12-15T10:00:00Z\"`, {\"format\": \"date-time\"})[0]", "true"},
      {"json.match_schema(`\"x@\"`, {\"format\": \"email\"})[0]", "false"},
      {"json.match_schema(1, false)[0]", "false"},
      {"json.match_schema(1, {\"$ref\": \"#\"})", "undefined", "nested too deeply"},
      {"json.match_schema(1, {\"$ref\": \"https://example.com/s.json\"})", "undefined", "does not point into this schema"},
      {"json.verify_schema(" + person + ")", "[true,null]"},
      {"json.verify_schema({\"type\": \"strin\"})[0]", "false"},
      {"json.verify_schema({\"minLength\": -1})", R"j([false,"#: \"minLength\" must be a non-negative integer"])j"},
      {"json.verify_schema({\"properties\": {\"a\": {\"pattern\": \"(\"}}})",
       R"j([false,"#/properties/a: \"pattern\" is not a valid regular expression"])j"},
      {"json.verify_schema(`{`)", "undefined", "operand 1 is not valid JSON"},
      {"json.verify_schema(1)", "undefined", "operand 1 must be one of {string, object} but got number"},
  };
  // The c_str pointers taken from rows stay valid because rows is const and lives until after
  // RunTable returns.
  std::vector<Row> table;
  for (const R& r : rows) table.push_back({r.expr.c_str(), r.want.c_str(), r.error});
  RunTable(table);
}

TEST(Builtins, TimeCryptoNetUnits) {
  // units.parse reads "Ki" as 1024 and "m" as one thousandth, while parse_bytes reads "KB" as
  // 1000. So 1.5KB is 1500 and 10EiB is 10 times 2^60. Exponents are allowed in the amount, so
  // 1e3K is one million. Spaces, a missing amount, an unknown unit and an exponent too large to
  // hold are errors.
  RunTable({
      {"time.parse_rfc3339_ns(\"2024-01-01T00:00:00Z\")", "1704067200000000000"},
      {"time.parse_rfc3339_ns(\"2024-01-01T01:00:00.5+01:00\")", "1704067200500000000"},
      {"time.parse_rfc3339_ns(\"2024-13-01T00:00:00Z\")", nullptr, "time.parse_rfc3339_ns"},
      {"time.date(1704067200000000000)", "[2024,1,1]"},
      {"time.clock(1704067200000000000 + 3661000000000)", "[1,1,1]"},
      {"time.weekday(1704067200000000000)", "\"Monday\""},
      {"time.add_date(1704067200000000000, 0, 1, 30)", "1709337600000000000"},  // Feb 31 is Mar 2
      {"time.parse_duration_ns(\"1h30m\")", "5400000000000"},
      {"time.parse_ns(\"2006-01-02\", \"2024-01-01\")", "1704067200000000000"},
      {"crypto.sha256(\"abc\")", "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""},
      {"crypto.hmac.sha256(\"msg\", \"key\")",
       "\"2d93cbc1be167bcb1637a4a23cbff01a7878f0c50ee833954ea5221bb1b8c628\""},
      {"crypto.hmac.equal(\"a\", \"a\")", "true"},
      {"net.cidr_contains(\"10.0.0.0/8\", \"10.1.2.3\")", "true"},
      {"net.cidr_contains(\"10.0.0.0/8\", \"11.0.0.1\")", "false"},
      {"net.cidr_contains(\"10.0.0.0/8\", \"10.1.0.0/16\")", "true"},
      {"net.cidr_contains(\"fd00::/8\", \"fd00:ec2::254\")", "true"},
      {"net.cidr_contains(\"bad\", \"10.0.0.1\")", nullptr, "invalid CIDR"},
      {"net.cidr_intersects(\"10.0.0.0/8\", \"10.2.0.0/16\")", "true"},
      {"net.cidr_is_valid(\"10.0.0.0/33\")", "false"},
      {"net.cidr_expand(\"192.168.1.5/30\")", R"(["192.168.1.4","192.168.1.5","192.168.1.6","192.168.1.7"])"},
      {"net.cidr_expand(\"fd00::/127\")", R"(["fd00::","fd00::1"])"},
      {"net.cidr_expand(\"10.0.0.0/8\")", nullptr, "net.cidr_expand: CIDR too large to expand"},
      {"net.cidr_expand(\"10.0.0.1\")", nullptr, "invalid CIDR address"},
      {"net.cidr_merge([\"192.0.128.0/24\", \"192.0.129.0/24\", \"10.0.0.1\", \"10.0.0.0\"])",
       R"(["10.0.0.0/31","192.0.128.0/23"])"},
      {"net.cidr_merge({\"1.2.3.0/25\", \"1.2.3.128/26\", \"1.2.3.4\"})", R"(["1.2.3.0/25","1.2.3.128/26"])"},
      {"net.cidr_merge([\"fd00::/65\", \"fd00:0:0:0:8000::/65\", \"0.0.0.0/0\", \"8.8.8.8\"])",
       R"(["0.0.0.0/0","fd00::/64"])"},
      {"net.cidr_merge([\"10.0.0.1\", 5])", nullptr, "net.cidr_merge: operand 1 must be array of strings"},
      {"net.cidr_merge([\"nope\"])", nullptr, "net.cidr_merge: IP address nope invalid"},
      {"units.parse(\"10Ki\")", "10240"},
      {"units.parse(\"100m\")", "0.1"},
      {"units.parse_bytes(\"1.5KB\")", "1500"},
      {"units.parse_bytes(\"10EiB\")", "11529215046068469760"},
      {"units.parse_bytes(\"5 zb\")", nullptr, "units.parse_bytes"},
      {"units.parse(\"1 K\")", nullptr, "units.parse: spaces not allowed in resource strings"},
      {"units.parse_bytes(\"1 KB\")", nullptr, "spaces not allowed"},
      {"units.parse(\"1e3K\")", "1000000"},
      {"units.parse(\"1e999999999999K\")", nullptr, "units.parse: could not parse amount to a number"},
      {"units.parse(\"K\")", nullptr, "no amount provided"},
      {"units.parse(\"5Q\")", nullptr, "unit Q not recognized"},
      {"units.parse(1)", nullptr, "units.parse: operand 1 must be string but got number"},
      {"numbers.range(1, 2.5)", nullptr, "numbers.range: operand 2 must be integer number but got floating-point number"},
      {"numbers.range_step(1, 5, 0.5)", nullptr, "operand 3 must be integer number but got floating-point number"},
  });
}

// Zones come from the system's zone files; instants after the last table
// entry follow the zone's rule for daylight saving time.
TEST(Builtins, TimeZones) {
  // 1700000000 seconds is 2023-11-14T22:13:20Z, so Kolkata at +05:30 reads 03:43:20 the next day,
  // New York reads 17:13:20, and Kiritimati is already Wednesday. 1720000000 seconds is 09:46:40Z,
  // which is 11:46:40 in Paris summer time. An empty zone name acts as UTC, and path-like names
  // are unknown zones. In the custom layout, 002 is the day of the year: 31+29+31+30+31+30+3 =
  // 185. time.diff ignores argument order. When parsing, GMT+3 at 10:00 gives 07:00 UTC and GMT-10
  // gives 20:00 UTC.
  RunTable({
      {"time.date([1700000000000000000, \"Europe/Paris\"])", "[2023,11,14]"},
      {"time.clock([1700000000000000000, \"Asia/Kolkata\"])", "[3,43,20]"},
      {"time.clock([1700000000000000000, \"America/New_York\"])", "[17,13,20]"},
      {"time.weekday([1700000000000000000, \"Pacific/Kiritimati\"])", "\"Wednesday\""},
      {"time.clock([1720000000000000000, \"Europe/Paris\"])", "[11,46,40]"},   // summer time
      {"time.clock([4118000000000000000, \"Europe/London\"])", "[1,53,20]"},   // 2100, from the rule
      {"time.clock([4102444800000000000, \"Australia/Sydney\"])", "[11,0,0]"},  // southern summer
      {"time.date([0, \"UTC\"])", "[1970,1,1]"},
      {"time.date([0, \"\"])", "[1970,1,1]"},
      {"time.format([1700000000123000000, \"Asia/Kolkata\"])", "\"2023-11-15T03:43:20.123+05:30\""},
      {"time.format(1700000000000000000)", "\"2023-11-14T22:13:20Z\""},
      {"time.format([1720000000000000000, \"Europe/Paris\", \"Mon, 02 Jan 2006 15:04:05 MST\"])",
       "\"Wed, 03 Jul 2024 11:46:40 CEST\""},
      {"time.format([1720000000000000000, \"UTC\", \"RFC1123Z\"])", "\"Wed, 03 Jul 2024 09:46:40 +0000\""},
      {"time.format([1720000000000000000, \"UTC\", \"3:04PM .000 _2 002\"])", "\"9:46AM .000  3 185\""},
      {"time.diff(0, 1700000000000000000)", "[53,10,13,22,13,20]"},
      {"time.diff(1700000000000000000, 0)", "[53,10,13,22,13,20]"},
      {"time.date([0, \"Mars/Olympus\"])", nullptr, "time.date: unknown time zone Mars/Olympus"},
      {"time.date([0, \"../../etc/passwd\"])", nullptr, "unknown time zone"},
      {"time.date([0, \"/etc/localtime\"])", nullptr, "unknown time zone"},
      {"time.date([0])", nullptr, "operand 1 must be either number (ns) or [number (ns), string (tz)]"},
      {"time.date(\"x\")", nullptr, "operand 1 must be either number (ns)"},
      // Zone abbreviations when parsing: GMT with hours carries an offset.
      {"time.parse_ns(\"02 Jan 06 15:04 MST\", \"03 Feb 15 10:00 GMT+3\")", "1422946800000000000"},
      {"time.parse_ns(\"02 Jan 06 15:04 MST\", \"03 Feb 15 10:00 GMT-10\")", "1422993600000000000"},
      {"time.parse_ns(\"02 Jan 06 15:04 MST\", \"03 Feb 15 10:00 UTC\")", "1422957600000000000"},
      {"time.parse_ns(\"2006-01-02 MST\", \"2015-02-03 ChST\")", "1422921600000000000"},
      {"time.parse_ns(\"2006-01-02 MST\", \"2015-02-03 ABCDEFG\")", nullptr, "cannot parse"},
      {"time.parse_ns(\"2006-01-02 MST\", \"2015-02-03 CESX\")", nullptr, "cannot parse"},
      {"time.parse_ns(\"2006-01-02 MST\", \"2015-02-03 AB\")", nullptr, "cannot parse"},
      {"time.parse_ns(\"2006-01-02 MST\", \"2015-02-03 GMT+30\")", nullptr, "cannot parse"},
  });
}

// json.filter keeps only the given paths, written as slash strings or key arrays, and an array
// keeps just the chosen index, so [1,2,3] filtered at 1 is [2]. json.remove deletes by the same
// paths. semver.compare puts a pre-release before its release and ignores build metadata, and
// "1.0" lacks a patch part, so it is an error. graph.reachable includes the start node. Each
// reachable path stops before revisiting a node, so the path through c does not return to a.
TEST(Builtins, JSONPathsSemverBitsGraph) {
  RunTable({
      {"json.filter({\"a\": {\"b\": 1, \"c\": 2}, \"d\": 3}, [\"a/b\", \"d\"])", R"({"a":{"b":1},"d":3})"},
      {"json.filter({\"a\": [1, 2, 3]}, [[\"a\", 1]])", R"({"a":[2]})"},
      {"json.remove({\"a\": {\"b\": 1, \"c\": 2}}, [\"a/b\"])", R"({"a":{"c":2}})"},
      {"json.remove({\"a\": [1, 2]}, [\"a/0\"])", R"({"a":[2]})"},
      {"semver.compare(\"1.2.3\", \"1.10.0\")", "-1"},
      {"semver.compare(\"1.0.0-alpha\", \"1.0.0\")", "-1"},
      {"semver.compare(\"1.0.0+build\", \"1.0.0\")", "0"},
      {"semver.compare(\"1.0\", \"1.0.0\")", nullptr, "is not a valid SemVer"},
      {"[semver.is_valid(\"1.0.0-rc.1\"), semver.is_valid(\"01.0.0\"), semver.is_valid(1)]", "[true,false,false]"},
      {"[bits.or(5, 2), bits.and(6, 3), bits.xor(5, 1), bits.lsh(1, 4), bits.rsh(16, 2), bits.negate(0)]",
       "[7,2,4,16,4,-1]"},
      {"graph.reachable({\"a\": [\"b\"], \"b\": [\"c\"], \"c\": [], \"d\": []}, [\"a\"])", "[\"a\",\"b\",\"c\"]"},
      {"graph.reachable_paths({\"a\": [\"b\", \"c\"], \"b\": [\"c\"], \"c\": [\"a\"]}, [\"a\"])",
       R"([["a","b","c"],["a","c"]])"},
      {"graph.reachable_paths({\"a\": 1}, [\"a\"])", nullptr, "graph.reachable_paths: operand 1 must be object containing"},
  });
}

// Patches apply in order and all or nothing.
TEST(Builtins, JSONPatch) {
  // Paths use JSON Pointer escapes, ~0 for ~ and ~1 for /, "-" appends to an array, and a path may
  // also be a key array. Adding to a set inserts the value, and the result prints as an array.
  // Each of these leaves the whole patch undefined, even after an earlier op succeeded: a failing
  // test op, a missing key for remove or replace, an index with a leading zero, or a move into the
  // moved value's own child. Among these rows, only an unknown op name and a non-array patch list
  // are strict errors.
  RunTable({
      {"json.patch({\"a\": {\"foo\": 1}}, [{\"op\": \"add\", \"path\": \"/a/bar\", \"value\": 2}])",
       R"({"a":{"bar":2,"foo":1}})"},
      {"json.patch({\"a\": [1, 2]}, [{\"op\": \"add\", \"path\": \"/a/-\", \"value\": 3}, "
       "{\"op\": \"add\", \"path\": \"/a/0\", \"value\": 0}])",
       R"({"a":[0,1,2,3]})"},
      {"json.patch({\"a\": {\"b\": 1}}, [{\"op\": \"move\", \"from\": \"/a/b\", \"path\": \"/c\"}, "
       "{\"op\": \"copy\", \"from\": \"/c\", \"path\": \"/d\"}, {\"op\": \"remove\", \"path\": \"/a\"}])",
       R"({"c":1,"d":1})"},
      {"json.patch({\"a~b\": 1, \"c/d\": 2}, [{\"op\": \"replace\", \"path\": \"/a~0b\", \"value\": 5}, "
       "{\"op\": \"remove\", \"path\": \"/c~1d\"}])",
       R"({"a~b":5})"},
      {"json.patch({\"a\": [1]}, [{\"op\": \"replace\", \"path\": [\"a\", 0], \"value\": 9}])", R"({"a":[9]})"},
      {"json.patch({\"a\": {1, 2}}, [{\"op\": \"add\", \"path\": [\"a\", 3], \"value\": 3}])", R"({"a":[1,2,3]})"},
      {"json.patch({\"a\": 1}, [{\"op\": \"test\", \"path\": \"/a\", \"value\": 1}])", R"({"a":1})"},
      {"json.patch({\"a\": 1}, [{\"op\": \"add\", \"path\": \"/b\", \"value\": 1}, "
       "{\"op\": \"test\", \"path\": \"/a\", \"value\": 2}])",
       "undefined"},
      {"json.patch({\"a\": 1}, [{\"op\": \"remove\", \"path\": \"/b\"}])", "undefined"},
      {"json.patch({\"a\": 1}, [{\"op\": \"replace\", \"path\": \"/b\", \"value\": 1}])", "undefined"},
      {"json.patch({\"a\": [1]}, [{\"op\": \"add\", \"path\": \"/a/01\", \"value\": 1}])", "undefined"},
      {"json.patch({\"a\": {\"b\": 1}}, [{\"op\": \"move\", \"from\": \"/a\", \"path\": \"/a/b/c\"}])", "undefined"},
      {"json.patch({}, [{\"op\": \"nope\", \"path\": \"/a\"}])", nullptr, "json.patch: invalid op nope"},
      {"json.patch({}, {\"op\": \"add\"})", nullptr, "json.patch: operand 2 must be array"},
  });
}

// pretty indents with one tab per level. pretty false wins over an indent and prints compact, and
// an option key outside the known ones is an error. uuid.parse accepts braces, a "urn:uuid:"
// prefix or no hyphens. A short or non-hex id gives no value rather than an error, and a version-1
// id is broken out into clock sequence, node id, time, variant and version.
TEST(Builtins, MarshalOptionsAndUUIDs) {
  RunTable({
      {"json.marshal_with_options({\"a\": [1, \"<\"], \"c\": {}}, {\"pretty\": true})",
       R"("{\n\t\"a\": [\n\t\t1,\n\t\t\"\\u003c\"\n\t],\n\t\"c\": {}\n}")"},
      {"json.marshal_with_options([1], {\"indent\": \"  \", \"prefix\": \"> \"})", R"("[\n>   1\n> ]")"},
      {"json.marshal_with_options([1], {\"pretty\": false, \"indent\": \"  \"})", R"("[1]")"},
      {"json.marshal_with_options([1], {\"colour\": 1})", nullptr, "object contained unknown key colour"},
      {"uuid.parse(\"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}\")",
       R"({"clocksequence":180,"macvariables":"global:unicast","nodeid":"00-c0-4f-d4-30-c8","time":886630433151182400,"variant":"RFC4122","version":1})"},
      {"uuid.parse(\"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301\").version", "4"},
      {"uuid.parse(\"3f2504e04f8941d39a0c0305e82c3301\").variant", "\"RFC4122\""},
      {"uuid.parse(\"3f2504e0-4f89-41d3-9a0c-0305e82c330\")", "undefined"},
      {"uuid.parse(\"3f2504e0-4f89-41d3-9a0c-0305e82c330g\")", "undefined"},
  });
}

// The same key gives the same id twice within one query, a different key gives another, and each
// id is 36 characters long.
TEST(Builtins, UUIDIsStablePerKeyWithinOneEvaluation) {
  // All three calls and x sit in one query, so both calls with "k" run in the same evaluation.
  auto o = testing::Run({}, "", "a := uuid.rfc4122(\"k\"); b := uuid.rfc4122(\"k\"); c := uuid.rfc4122(\"j\"); x := [a == b, a != c, count(a)]");
  ASSERT_TRUE(o.ok) << o.error;
  // The outer brackets hold the single result, and the inner array is x.
  EXPECT_EQ(o.values, "[[true,true,36]]");
}

// walk yields one [path, value] pair per node, the root included: the object, the array under "a",
// 1, the object {"b": "x"} and "x", five in all. Filtering by is_string leaves only "x", whose
// path ["a", 1, "b"] mixes object keys with an array index.
TEST(Builtins, WalkVisitsEveryNode) {
  // Uses = so the comprehension is unified with x, and input is the JSON text given as the second
  // argument.
  auto o = testing::Run({}, R"({"a":[1,{"b":"x"}]})", "x = [[p, v] | walk(input, [p, v]); is_string(v)]");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.values, R"([[[["a",1,"b"],"x"]]])");
  auto n = testing::Run({}, R"({"a":[1,{"b":"x"}]})", "x = count([p | walk(input, [p, _])])");
  EXPECT_EQ(n.values, "[5]");
}

}  // namespace
}  // namespace orvik::rego

namespace orvik::rego {
namespace {

// rego.parse_module returns the module as an object tree. The package path starts with the var
// data, an import path is a ref, and a default rule gets a body holding just true. Body literals
// carry their index, a negated flag when written with not, and terms that list the operator first
// for a call; assignment is the call named assign. The wildcard in x[_] becomes the var $0, and a
// partial set rule puts its element under key. A syntax error names the file and line.
TEST(Builtins, ParseModule) {
  // Each row selects one field of the returned tree, so the expected JSON stays short enough to
  // read.
  RunTable({
      {R"(rego.parse_module("p.rego", "package a.b").package)",
       R"({"path":[{"type":"var","value":"data"},{"type":"string","value":"a"},{"type":"string","value":"b"}]})"},
      {R"(rego.parse_module("p.rego", "package a\nimport data.x.y as z").imports)",
       R"([{"alias":"z","path":{"type":"ref","value":[{"type":"var","value":"data"},{"type":"string","value":"x"},)"
       R"({"type":"string","value":"y"}]}}])"},
      {R"(rego.parse_module("p.rego", "package a\ndefault allow := false").rules)",
       R"([{"body":[{"index":0,"terms":{"type":"boolean","value":true}}],"default":true,)"
       R"("head":{"assign":true,"name":"allow","ref":[{"type":"var","value":"allow"}],)"
       R"("value":{"type":"boolean","value":false}}}])"},
      // A body literal that is a call lists the operator and operands.
      {R"(rego.parse_module("p.rego", "package a\nallow if input.n > 1").rules[0].body)",
       R"([{"index":0,"terms":[{"type":"ref","value":[{"type":"var","value":"gt"}]},)"
       R"({"type":"ref","value":[{"type":"var","value":"input"},{"type":"string","value":"n"}]},)"
       R"({"type":"number","value":1}]}])"},
      {R"(rego.parse_module("p.rego", "package a\ndeny contains msg if { not input.ok; msg := \"no\" }").rules[0])",
       R"({"body":[{"index":0,"negated":true,"terms":{"type":"ref","value":[{"type":"var","value":"input"},)"
       R"({"type":"string","value":"ok"}]}},{"index":1,"terms":[{"type":"ref","value":[{"type":"var","value":"assign"}]},)"
       R"({"type":"var","value":"msg"},{"type":"string","value":"no"}]}],)"
       R"("head":{"key":{"type":"var","value":"msg"},"name":"deny","ref":[{"type":"var","value":"deny"}]}})"},
      {R"(rego.parse_module("p.rego", "package a\nf(x) := y if y := x[_]").rules[0].head.args)",
       R"([{"type":"var","value":"x"}])"},
      {R"(rego.parse_module("p.rego", "package a\nf(x) := y if y := x[_]").rules[0].body[0].terms[2])",
       R"({"type":"ref","value":[{"type":"var","value":"x"},{"type":"var","value":"$0"}]})"},
      {R"(rego.parse_module("p.rego", "package a\nxs := [x | some x in [1]]").rules[0].head.value.type)",
       R"("arraycomprehension")"},
      {R"(rego.parse_module("p.rego", "package a\np if every x in input { x }").rules[0].body[0].terms.domain)",
       R"({"type":"var","value":"input"})"},
      {R"(rego.parse_module("p.rego", "package a\np := 1 if false else := 2").rules[0].else.head.value)",
       R"({"type":"number","value":2})"},
      {R"(rego.parse_module("p.rego", "package a\np if input.x with input as {}").rules[0].body[0].with[0].value)",
       R"({"type":"object","value":[]})"},
      {R"(rego.parse_module("p.rego", "package"))", nullptr, "rego.parse_module: p.rego:1"},
      {R"(rego.parse_module("p.rego", 1))", nullptr, "rego.parse_module: operand 2 must be string but got number"},
  });
}

}  // namespace
}  // namespace orvik::rego

namespace orvik::rego {
namespace {

// Rego raw-string literal of the test schema.
const std::string kSchema = R"(`
"""Employees and teams."""
type Query {
  employeeByID(id: String!): Employee
  employees(filter: Filter, first: Int = 10): [Employee!]!
  search(text: String!): [SearchResult]
}
type Mutation { setSalary(id: String!, salary: Float!): Employee }
interface Node { id: ID! }
type Employee implements Node { id: ID! name: String salary: Float role: Role manager: Employee }
type Team implements Node { id: ID! members: [Employee] }
union SearchResult = Employee | Team
enum Role { ENGINEER MANAGER }
input Filter { role: Role, minSalary: Float, name: String! }
`)";

// Wraps the query in backticks as a Rego raw string, so a query given here cannot itself contain a
// backtick. kSchema brings its own backticks.
std::string Valid(const std::string& query) { return "graphql.is_valid(`" + query + "`, " + kSchema + ")"; }
// Same wrapping for graphql.parse, which fails with the validation message as a strict error where
// graphql.is_valid only returns false, as the rows below show.
std::string Parse(const std::string& query) { return "graphql.parse(`" + query + "`, " + kSchema + ")"; }

// graphql.parse_query returns a tree with capitalised field names. A field without an alias still
// has Alias set to its name, and each value has a numeric Kind and its Raw text, with variables
// keeping only their name. Lists and objects hold Children. A block string drops the common
// indentation and its blank first and last lines, leaving "block\n  text". parse_schema lists
// definitions in source order, where NonNull marks ! and Elem holds a list's element type. Syntax
// errors give line and column, as 1:5 for the end of "{ f(".
TEST(Builtins, GraphQLParsing) {
  std::vector<std::string> keep;  // row texts outlive the table
  // Each text is moved into keep and its c_str is handed to the Row, so the string must not move
  // again while the table runs.
  auto q = [&](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };
  // Reserving before any row is built stops emplace_back from reallocating. Reallocation would
  // move short strings held inline and leave earlier pointers dangling, so the capacity must stay
  // at least the row count.
  keep.reserve(32);
  RunTable({
      {q(R"(graphql.parse_query(`{ employeeByID(id: "alice") { salary } }`).Operations)"),
       R"([{"Operation":"query","SelectionSet":[{"Alias":"employeeByID","Arguments":[{"Name":"id","Value":)"
       R"({"Kind":3,"Raw":"alice"}}],"Name":"employeeByID","SelectionSet":[{"Alias":"salary","Name":"salary"}]}]}])"},
      {q(R"(graphql.parse_query(`query Q($n: Int = 3) @skip(if: false) { a: f(x: [1, 2.5], o: {k: $n, e: RED}) { ...F } } fragment F on T { g }`))"),
       R"({"Fragments":[{"Name":"F","SelectionSet":[{"Alias":"g","Name":"g"}],"TypeCondition":"T"}],)"
       R"("Operations":[{"Directives":[{"Arguments":[{"Name":"if","Value":{"Kind":5,"Raw":"false"}}],"Name":"skip"}],)"
       R"("Name":"Q","Operation":"query","SelectionSet":[{"Alias":"a","Arguments":[)"
       R"({"Name":"x","Value":{"Children":[{"Value":{"Kind":1,"Raw":"1"}},{"Value":{"Kind":2,"Raw":"2.5"}}],"Kind":8}},)"
       R"({"Name":"o","Value":{"Children":[{"Name":"k","Value":{"Kind":0,"Raw":"n"}},{"Name":"e","Value":{"Kind":7,"Raw":"RED"}}],"Kind":9}}],)"
       R"("Name":"f","SelectionSet":[{"Name":"F"}]}],)"
       R"("VariableDefinitions":[{"DefaultValue":{"Kind":1,"Raw":"3"},"Type":{"NamedType":"Int","NonNull":false},"Variable":"n"}]}]})"},
      {q(R"(graphql.parse_query(`{ f(s: """
          block
            text
        """, e: "\u00e9\n") }`).Operations[0].SelectionSet[0].Arguments)"),
       R"([{"Name":"s","Value":{"Kind":4,"Raw":"block\n  text"}},{"Name":"e","Value":{"Kind":3,"Raw":"é\n"}}])"},
      {q("[d.Kind | d := graphql.parse_schema(" + kSchema + ").Definitions[_]]"),
       R"(["OBJECT","OBJECT","INTERFACE","OBJECT","OBJECT","UNION","ENUM","INPUT_OBJECT"])"},
      {q("graphql.parse_schema(" + kSchema + ").Definitions[0].Description"), R"("Employees and teams.")"},
      {q("graphql.parse_schema(" + kSchema + ").Definitions[1].Fields[0].Arguments[1].Type"),
       R"({"NamedType":"Float","NonNull":true})"},
      {q("graphql.parse_schema(" + kSchema + ").Definitions[0].Fields[1].Type"),
       R"({"Elem":{"NamedType":"Employee","NonNull":true},"NonNull":true})"},
      {q("graphql.parse_query(`{ f(`)"), nullptr, "graphql.parse_query: graphql query: 1:5: Expected Name, found <EOF>"},
      {q("graphql.parse_query(`{ f(x: 01) }`)"), nullptr, "Invalid number"},
      {q("graphql.parse_query(`query { }`)"), nullptr, "Expected Name, found }"},
      {q("graphql.parse_query(`\"unterminated`)"), nullptr, "Unterminated string"},
      {q("graphql.parse_schema(`type Q { f: }`)"), nullptr, "graphql.parse_schema: graphql schema: 1:13: Expected Name"},
      {q("graphql.parse_query(1)"), nullptr, "graphql.parse_query: operand 1 must be string but got number"},
  });
}

// Rejected here: missing required arguments or input fields; unknown arguments, fields, fragments
// and directives; wrong literal types; and an Int beyond the signed 32-bit range, such as
// 3000000000. Fragments must be used, fit the type they spread into, and not spread themselves.
// Variables must be defined, used and of input types, and may not be weaker than their position,
// so String cannot fill String!. __typename and __schema pass, and subscription fails because the
// schema defines none.
TEST(Builtins, GraphQLValidation) {
  std::vector<std::string> keep;
  // Same pointer rule as the parsing test: the capacity must stay at least the number of rows
  // built through q.
  keep.reserve(64);
  auto q = [&](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };
  // graphql.parse_and_verify returns [false,{},{}] for an invalid query. Either operand may be a
  // parsed tree instead of text, and a tree given by the caller is checked for missing or
  // wrong-typed members before use.
  RunTable({
      {q(Valid(R"({ employeeByID(id: "a") { name salary role __typename } })")), "true"},
      {q(Valid(R"(query E($id: String!) { employeeByID(id: $id) { ...Who manager { ...Who } } } fragment Who on Employee { name })")),
       "true"},
      {q(Valid(R"({ search(text: "x") { ... on Employee { name } ... on Node { id } ... on Team { members { id } } } })")), "true"},
      {q(Valid(R"({ employees(filter: {role: ENGINEER, name: "n", minSalary: 1}) { id } })")), "true"},
      {q(Valid(R"(query($f: Filter) { employees(filter: $f, first: 2) { id } })")), "true"},
      {q(Valid(R"(query($id: String = "a") { employeeByID(id: $id) { id } })")), "true"},
      {q(Valid(R"(mutation { setSalary(id: "a", salary: 10) { salary } })")), "true"},
      {q(Valid(R"(query($n: Boolean!) { employees { id @include(if: $n) } })")), "true"},
      {q(Valid(R"({ __schema { types { name } } })")), "true"},
      {q(Valid(R"(subscription { x })")), "false"},
      {q(Valid("{ nope }")), "false"},
      {q(Valid("{ employeeByID { name } }")), "false"},
      {q("graphql.is_valid(`{ f(`, " + kSchema + ")"), "false"},
      {q("graphql.is_valid(`{ employees { id } }`, `type Query {`)"), "false"},
      {q(Parse("{ nope }")), nullptr, "graphql.parse: Cannot query field \"nope\" on type \"Query\"."},
      {q(Parse("{ employeeByID { name } }")), nullptr,
       "Argument \"id\" of type \"String!\" is required, but it was not provided."},
      {q(Parse(R"({ employeeByID(id: "a", x: 1) { name } })")), nullptr, "Unknown argument \"x\" on field \"Query.employeeByID\"."},
      {q(Parse("{ employeeByID(id: 5) { name } }")), nullptr, "Expected value of type \"String!\", found 5."},
      {q(Parse(R"({ employees(filter: {role: BOSS, name: "n"}) { id } })")), nullptr, "Expected value of type \"Role\", found BOSS."},
      {q(Parse(R"({ employees(filter: {role: ENGINEER}) { id } })")), nullptr,
       "Field \"Filter.name\" of required type \"String!\" was not provided."},
      {q(Parse(R"({ employees(first: 3000000000) { id } })")), nullptr, "Expected value of type \"Int\", found 3000000000."},
      {q(Parse(R"({ employeeByID(id: "a") { name { x } } })")), nullptr,
       "Field \"name\" must not have a selection since type \"String\" has no subfields."},
      {q(Parse(R"({ employeeByID(id: "a") })")), nullptr,
       "Field \"employeeByID\" of type \"Employee\" must have a selection of subfields."},
      {q(Parse(R"({ employeeByID(id: "a") { ...Missing } })")), nullptr, "Unknown fragment \"Missing\"."},
      {q(Parse(R"({ employees { id } } fragment Unused on Employee { id })")), nullptr, "Fragment \"Unused\" is never used."},
      {q(Parse(R"({ employees { ...T } } fragment T on Team { id })")), nullptr,
       "Fragment \"T\" cannot be spread here as objects of type \"Employee\" can never be of type \"Team\"."},
      {q(Parse(R"({ employees { ...A } } fragment A on Employee { manager { ...A } })")), nullptr,
       "Cannot spread fragment \"A\" within itself."},
      {q(Parse(R"({ employeeByID(id: $id) { id } })")), nullptr, "Variable \"$id\" is not defined."},
      {q(Parse(R"(query Q($id: String) { employees { id } })")), nullptr, "Variable \"$id\" is never used in operation \"Q\"."},
      {q(Parse(R"(query($id: String) { employeeByID(id: $id) { id } })")), nullptr,
       "Variable \"$id\" of type \"String\" used in position expecting type \"String!\"."},
      {q(Parse(R"(query($e: Employee) { employees { id } })")), nullptr, "Variable \"$e\" cannot be non-input type \"Employee\"."},
      {q(Parse(R"(query A { employees { id } } query A { employees { id } })")), nullptr,
       "There can be only one operation named \"A\"."},
      {q(Parse(R"({ employees { id } } query B { employees { id } })")), nullptr,
       "This anonymous operation must be the only defined operation."},
      {q(Parse(R"({ employees { id @nope } })")), nullptr, "Unknown directive \"@nope\"."},
      {q(Parse(R"(subscription { x })")), nullptr, "Schema does not support operation type \"subscription\""},
      {q("graphql.parse_and_verify(`{ employees { id } }`, " + kSchema + ")[0]"), "true"},
      {q("graphql.parse_and_verify(`{ employees }`, " + kSchema + ")"), "[false,{},{}]"},
      {q("graphql.parse_and_verify(`{ employees { id } }`, 1)"), nullptr,
       "graphql.parse_and_verify: operand 2 must be one of {object, string} but got number"},
      // Trees from the caller are checked for their shape.
      {q("graphql.is_valid({\"Operations\": [{\"Operation\": \"query\", \"VariableDefinitions\": [{\"Variable\": \"x\"}]}]}, " + kSchema + ")"),
       "false"},
      {q("graphql.is_valid(`{ a }`, {\"Definitions\": [{\"Kind\": \"OBJECT\", \"Name\": \"Query\", \"Interfaces\": [1], \"Fields\": [{\"Name\": \"a\"}]}]})"),
       "false"},
      {q("graphql.parse(`{ a }`, {\"Definitions\": [{\"Kind\": \"OBJECT\", \"Name\": \"Query\", \"Fields\": [{\"Name\": \"a\"}]}]})"),
       nullptr, "malformed syntax tree: missing Type"},
      // A parsed tree is accepted in place of the text.
      {q("graphql.is_valid(graphql.parse_query(`{ employees { name } }`), graphql.parse_schema(" + kSchema + "))"), "true"},
  });
}

// A schema needs a Query root unless a schema block names another root, so Mutation alone fails.
// Referenced types must exist, and field and type names must be unique, though extend type may add
// fields. Unions take only object types, implementers need every interface field, and arguments
// and input fields take only input types. A syntax error gives false rather than an error.
TEST(Builtins, GraphQLSchemaValidity) {
  // In this table, only an operand that is neither a string nor an object is a strict error; every
  // bad schema text just yields false.
  RunTable({
      {"graphql.schema_is_valid(`type Query { a: Int }`)", "true"},
      {"graphql.schema_is_valid(`schema { query: Root } type Root { a: [String!] }`)", "true"},
      {"graphql.schema_is_valid(`type Query { a: Missing }`)", "false"},
      {"graphql.schema_is_valid(`type Query { a: Int a: Int }`)", "false"},
      {"graphql.schema_is_valid(`type Query { a: Int } union U = Int`)", "false"},
      {"graphql.schema_is_valid(`type Query { a: I } interface I { x: Int } type T implements I { y: Int }`)", "false"},
      {"graphql.schema_is_valid(`type Query { a(f: Query): Int }`)", "false"},
      {"graphql.schema_is_valid(`type Query { a: Int } input In { q: Query }`)", "false"},
      {"graphql.schema_is_valid(`type Query { a: Int } type Query { b: Int }`)", "false"},
      {"graphql.schema_is_valid(`type Query { a: Int } extend type Query { b: Int }`)", "true"},
      {"graphql.schema_is_valid(`type Mutation { a: Int }`)", "false"},
      {"graphql.schema_is_valid(`type Query {`)", "false"},
      {"graphql.schema_is_valid(1)", nullptr, "graphql.schema_is_valid: operand 1 must be one of {object, string} but got number"},
  });
}

}  // namespace
}  // namespace orvik::rego
