/*
 * Table-driven tests for the export package: CSV cells and compact JSON values are checked case by
 * case against exact expected text, then whole files are rendered through `ToCSV` and `ToJSON`.
 * Writer failures are driven through `WriterFor` with a destination that starts failing at a
 * chosen write. The last tests check that format words must match exactly and the fields of
 * `Filename`.
 */
#include "src/export/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvik::export_ {
namespace {

// Built by aggregate order {name, count, rate} in the writer tests below.
struct Row {
  std::string name;
  int64_t count;
  double rate;
};

// Columns are rendered in schema order, so JSON members come out as name, count, rate and are not
// sorted by key.
Schema<Row> TestSchema() {
  return {{"Name", "name", [](const Row& r) { return Value(r.name); }},
          {"Count", "count", [](const Row& r) { return Value(r.count); }},
          {"Rate", "rate", [](const Row& r) { return Value(r.rate); }}};
}

// CSV spells these as text ("NaN", "Infinity", "-Infinity"), while JSON writes null for each.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Only text gets the apostrophe guard: the text "-5" becomes "'-5", but the integer -5 and the
// double -1.5 stay as they are. Guarding comes before quoting, so "=x " first gets its apostrophe
// and is then quoted for the trailing blank. A null list gives an empty cell, while an empty list
// gives "[]".
TEST(EscapeCSVCell, CellsOfEveryKind) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value("hello"), "hello"},
      {Value(""), ""},
      {Value(), ""},
      {Value("=1+2"), "'=1+2"},
      {Value("+49 30"), "'+49 30"},
      {Value("@home"), "'@home"},
      {Value("-"), "'-"},
      {Value("a=b"), "a=b"},
      {Value("-5"), "'-5"},
      {Value(int64_t{-5}), "-5"},
      {Value(-1.5), "-1.5"},
      {Value("  =x"), "'  =x"},
      {Value("=x "), "\"'=x \""},
      {Value("=SUM(A1,B1)"), "\"'=SUM(A1,B1)\""},
      {Value("\xEF\xBB\xBF=x"), "'\xEF\xBB\xBF=x"},
      {Value("a \"b\" c"), "\"a \"\"b\"\" c\""},
      {Value("a,b"), "\"a,b\""},
      {Value("a\nb"), "\"a\nb\""},
      {Value(" a"), "\" a\""},
      {Value("a "), "\"a \""},
      {Value("   "), "\"   \""},
      {Value("\xC2\xA0"), "\"\xC2\xA0\""},
      {Value("a\tb"), "a\tb"},
      // Leading tab or CR: guarded like a formula, and quoted for the CR.
      {Value("\tcmd"), "'\tcmd"},
      {Value("\r=1"), "\"'\r=1\""},
      {Value("\t"), "\"'\t\""},
      {Value(kNaN), "NaN"},
      {Value(kInf), "Infinity"},
      {Value(-kInf), "-Infinity"},
      {Value(-0.0), "0"},
      {Value(2.0), "2"},
      {Value(0.5), "0.5"},
      {Value(1e21), "1e+21"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(1e-6), "0.000001"},
      {Value(1e20), "100000000000000000000"},
      {Value(0.1f), "0.10000000149011612"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(MakeList({Value("=a"), Value("b")})), "\"[\"\"=a\"\",\"\"b\"\"]\""},
      {Value(MakeList({})), "[]"},
      {Value(List{}), ""},
      {Value(MakeMap({{"b", Value(int64_t{1})}, {"a", Value(int64_t{2})}})), "\"{\"\"a\"\":2,\"\"b\"\":1}\""},
      {Value(MakeMap({{"x", Value(kNaN)}})), "\"{\"\"x\"\":null}\""},
      {Value("\xFF=x"), "\xFF=x"},
      // Non-ASCII white space at either end, and text that is plain ASCII
      // at both ends but not in between.
      {Value("a\xE3\x80\x80"), "\"a\xE3\x80\x80\""},
      {Value("x\xC2\x85"), "\"x\xC2\x85\""},
      {Value("\xE2\x80\xA8=x"), "'\xE2\x80\xA8=x"},
      {Value("\xE2\x80\xA8x"), "\"\xE2\x80\xA8x\""},
      {Value("\xC3\xA9="), "\xC3\xA9="},
      {Value("a\xE2\x80"), "a\xE2\x80"},
      {Value("a\xC2\xA0" "b"), "a\xC2\xA0" "b"},
      {Value("@a\"b"), "\"'@a\"\"b\""},
      {Value("-x\ry"), "\"'-x\ry\""},
      {Value("="), "'="},
      {Value("x"), "x"},
  };
  // SCOPED_TRACE tags a failure with the expected cell, so a failing row in the table can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeCSVCell(c.v), c.want);
    // Text borrowed from the row is the same cell, in CSV and JSON alike.
    if (const auto* text = std::get_if<std::string>(&c.v.v)) {
      EXPECT_EQ(EscapeCSVCell(Ref(*text)), c.want);
      EXPECT_EQ(*EncodeCompact(Ref(*text)), *EncodeCompact(c.v));
    }
  }
}

TEST(EncodeCompact, JSONValues) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value("<a&b>"), "\"<a&b>\""},
      {Value("=x"), "\"=x\""},
      {Value("a\nb"), "\"a\\nb\""},
      {Value("\x01"), "\"\\u0001\""},
      {Value("\xE2\x80\xA8"), "\"\\u2028\""},
      {Value("\xFF"), "\"\\ufffd\""},
      {Value(kNaN), "null"},
      {Value(kInf), "null"},
      {Value(-kInf), "null"},
      {Value(-0.0), "0"},
      {Value(MakeList({Value(-0.0)})), "[-0]"},
      {Value(0.1f), "0.1"},
      {Value(1e21), "1e+21"},
      {Value(MakeList({Value(kNaN), Value(List{})})), "[null,[]]"},
      {Value(Bytes{std::make_shared<const std::string>("hi")}), "\"aGk=\""},
      {Value(NumberText{"12.50"}), "12.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = EncodeCompact(c.v);
    // ASSERT stops the case before `*got` would dereference a failed result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Each CSV row starts with CRLF, so the file has no trailing line break. The NaN rate is "NaN" in
// CSV and null in JSON.
TEST(Writers, WholeFiles) {
  std::vector<Row> rows = {{"search", 3, 0.5}, {"=x", 0, kNaN}};
  EXPECT_EQ(ToCSV(TestSchema(), rows), "\xEF\xBB\xBFName,Count,Rate\r\nsearch,3,0.5\r\n'=x,0,NaN");
  auto json = ToJSON(TestSchema(), rows);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "[\n  {\n    \"name\": \"search\",\n    \"count\": 3,\n    \"rate\": 0.5\n  },\n"
            "  {\n    \"name\": \"=x\",\n    \"count\": 0,\n    \"rate\": null\n  }\n]");
  // With no rows the CSV is only the preamble, and the JSON is "[]" without a newline because no
  // row was ever started.
  EXPECT_EQ(ToCSV(TestSchema(), {}), "\xEF\xBB\xBFName,Count,Rate");
  EXPECT_EQ(*ToJSON(TestSchema(), {}), "[]");

  // An empty schema still writes one line per row: an empty CSV header followed by empty rows, and
  // "{}" objects in JSON.
  Schema<Row> empty;
  EXPECT_EQ(ToCSV(empty, rows), "\xEF\xBB\xBF\r\n\r\n");
  EXPECT_EQ(*ToJSON(empty, rows), "[\n  {},\n  {}\n]");

  // The header "a,b" is quoted like a cell. The nested map is indented at member depth, its keys
  // come out sorted ("e" before "in"), and the empty map stays "{}" on one line.
  Schema<Row> odd = {{"a,b", "k", [](const Row&) {
                        return Value(MakeMap({{"in", Value(MakeList({Value(int64_t{1})}))}, {"e", Value(MakeMap({}))}}));
                      }}};
  EXPECT_EQ(ToCSV(odd, {}), "\xEF\xBB\xBF\"a,b\"");
  EXPECT_EQ(*ToJSON(odd, {rows[0]}),
            "[\n  {\n    \"k\": {\n      \"e\": {},\n      \"in\": [\n        1\n      ]\n    }\n  }\n]");
}

// FailingDestination fails its nth write and every one after it.
class FailingDestination final : public Destination {
 public:
  // fail_at_ counts writes from 1: with 3, the first two writes succeed.
  explicit FailingDestination(int fail_at) : fail_at_(fail_at) {}
  base::Status Write(std::string_view bytes) override {
    // writes_ goes up before the check, so failed attempts count too; this lets the test see
    // whether a write was even tried.
    if (++writes_ >= fail_at_) return base::New("disk full");
    out.append(bytes);
    return base::Ok();
  }
  std::string out;
  int writes_ = 0;

 private:
  int fail_at_;
};

TEST(Writers, FirstErrorSticks) {
  for (std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    FailingDestination d(3);  // preamble, first row, then the second row fails
    auto w = WriterFor(d, TestSchema(), format);
    ASSERT_TRUE(w);
    EXPECT_TRUE((*w)->Write({"a", 1, 1}));
    auto st = (*w)->Write({"b", 2, 2});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "disk full");
    // The count is taken right after the failure, so it can later show that neither the third
    // Write nor Close reached the destination.
    int writes = d.writes_;
    EXPECT_FALSE((*w)->Write({"c", 3, 3}));
    auto cl = (*w)->Close();
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().message(), "disk full");
    EXPECT_EQ(d.writes_, writes) << "nothing reaches the destination after the error";
    if (format == "json") {
      // Only "[" and the first row arrived; the second row's leading comma was in the failed
      // write, and Close never wrote "]".
      EXPECT_EQ(d.out, "[\n  {\n    \"name\": \"a\",\n    \"count\": 1,\n    \"rate\": 1\n  }");
    }
  }
  // The preamble is the first write, so a writer fails to be created at all when that write fails.
  FailingDestination d(1);
  EXPECT_FALSE(WriterFor(d, TestSchema(), "csv"));
}

TEST(WriterFor, FormatsAreExactWords) {
  StringDestination d;
  EXPECT_TRUE(WriterFor(d, TestSchema(), ""));
  EXPECT_TRUE(WriterFor(d, TestSchema(), "csv"));
  EXPECT_TRUE(WriterFor(d, TestSchema(), "json"));
  // The three writers made above each wrote a preamble; clearing lets the next check prove that an
  // unknown format writes nothing.
  d.out.clear();
  auto w = WriterFor(d, TestSchema(), "CSV");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "export: unknown format \"CSV\"");
  EXPECT_EQ(d.out, "");
}

// The second case sits a fraction below a whole second and shows the seconds field is cut off, not
// rounded up into the next second.
TEST(Filename, UTCFields) {
  auto t = base::FromUnix(1741338303);  // 2025-03-07 09:05:03 UTC
  EXPECT_EQ(Filename("audit", "csv", t), "audit-20250307-090503.csv");
  EXPECT_EQ(Filename("x", "json", base::FromUnix(1735689599, 999999999)), "x-20241231-235959.json");
}

}  // namespace
}  // namespace orvik::export_
