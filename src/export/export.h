// Download files of the dashboard's tables: CSV and JSON rendered through a
// column schema the caller supplies.
//
//   export_::Schema<Row> schema = {
//       {"Name", "name", [](const Row& r) { return export_::Value(r.name); }},
//       {"Count", "count", [](const Row& r) { return export_::Value(r.count); }}};
//   std::string csv = export_::ToCSV(schema, rows);
//   auto json = export_::ToJSON(schema, rows);   // Result<std::string>
//
// Streamed exports take a writer from `WriterFor`, call `Write` once per row
// and `Close` once. Each row reaches the destination in one write; flushing
// it is the caller's. After the first error a writer writes nothing more and
// returns that error from every later call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/time.h"

// `export` is a keyword, so the package's namespace carries a trailing "_".
namespace orvik::export_ {

struct Value;
// List is a variable-length list; a null pointer is a null list.
using List = std::shared_ptr<const std::vector<Value>>;
// Map maps text keys to values; a null pointer is a null map.
using Map = std::shared_ptr<const std::map<std::string, Value>>;
// Bytes is a byte string (a list of unsigned 8-bit integers): base64 in JSON.
struct Bytes {
  std::shared_ptr<const std::string> data;  // null: a null list
};
// NumberText is a number literal held as text; it must be valid JSON.
struct NumberText {
  std::string text;
};
struct Absent {};
// TextRef is a text borrowed from the row: a reference to a text column
// that is never null. It saves copying each cell of a large export; the
// row must outlive the cell, which the writers guarantee.
struct TextRef {
  std::string_view text;
};

// Value is one column value of one row.
struct Value {
  std::variant<Absent, bool, int64_t, uint64_t, float, double, NumberText, std::string, List, Map, Bytes, TextRef> v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int32_t i) : v(int64_t{i}) {}
  Value(int64_t i) : v(i) {}
  Value(uint32_t u) : v(uint64_t{u}) {}
  Value(uint64_t u) : v(u) {}
  Value(float f) : v(f) {}
  Value(double d) : v(d) {}
  Value(NumberText n) : v(std::move(n)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(TextRef t) : v(t) {}
};
// Ref is a column value that borrows s from its row.
inline Value Ref(const std::string& s) { return Value(TextRef{s}); }

inline List MakeList(std::vector<Value> items) { return std::make_shared<const std::vector<Value>>(std::move(items)); }
inline Map MakeMap(std::map<std::string, Value> items) {
  return std::make_shared<const std::map<std::string, Value>>(std::move(items));
}

// Column is one column: its CSV header cell, its JSON member name and the
// function that reads its value from a row.
template <class Row>
struct Column {
  std::string Header;
  std::string Key;
  std::function<export_::Value(const Row&)> Value;
};
template <class Row>
using Schema = std::vector<Column<Row>>;

// Destination is the byte stream a writer renders into.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// StringDestination collects everything in memory; it never fails.
class StringDestination final : public Destination {
 public:
  base::Status Write(std::string_view bytes) override {
    out.append(bytes);
    return base::Ok();
  }
  std::string out;
};

// EscapeCSVCell makes one CSV cell of a value: text that a spreadsheet
// would run as a formula gets a leading apostrophe, and the cell is quoted
// when it holds a quote, comma or line break or begins or ends with white
// space.
std::string EscapeCSVCell(const Value& value);
void AppendCSVCell(std::string& out, const Value& value);

// EncodeCompact writes value as compact JSON; non-finite floats become null.
base::Result<std::string> EncodeCompact(const Value& value);
// AppendCompact is EncodeCompact appending to out; on failure out is left
// as it was.
base::Status AppendCompact(std::string& out, const Value& value);

// Filename is "<prefix>-YYYYMMDD-HHMMSS.<ext>" of t in UTC.
std::string Filename(std::string_view prefix, std::string_view ext, base::Time t);

namespace internal {
// Pieces shared by the writers of every row type.
std::string CSVPreamble(const std::vector<std::string>& headers);
std::string EncodeKey(const std::string& key);
// AppendIndented re-indents compact JSON for the pretty array layout,
// starting at nesting depth (1 for a row object, 2 for a member's value).
void AppendIndented(std::string& out, std::string_view compact, int depth);
inline void AppendIndentedRow(std::string& out, std::string_view compact) { AppendIndented(out, compact, 1); }
base::Error UnknownFormat(std::string_view format);
}  // namespace internal

// RowWriter renders rows of one export.
template <class Row>
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual base::Status Write(const Row& row) = 0;
  virtual base::Status Close() = 0;
};

template <class Row>
class CSVWriter final : public RowWriter<Row> {
 public:
  // New writes the byte-order mark and the header row in one write.
  static base::Result<std::unique_ptr<CSVWriter>> New(Destination& w, Schema<Row> schema) {
    std::vector<std::string> headers;
    for (const auto& c : schema) headers.push_back(c.Header);
    if (auto st = w.Write(internal::CSVPreamble(headers)); !st) return st.error();
    return std::unique_ptr<CSVWriter>(new CSVWriter(w, std::move(schema)));
  }
  base::Status Write(const Row& row) override {
    if (err_) return *err_;
    buf_.clear();
    buf_.append("\r\n");
    for (size_t i = 0; i < schema_.size(); ++i) {
      if (i) buf_.push_back(',');
      AppendCSVCell(buf_, schema_[i].Value(row));
    }
    if (auto st = w_.Write(buf_); !st) {
      err_ = st.error();
      return st;
    }
    return base::Ok();
  }
  base::Status Close() override {
    if (err_) return *err_;
    return base::Ok();
  }

 private:
  CSVWriter(Destination& w, Schema<Row> schema) : w_(w), schema_(std::move(schema)) {}
  Destination& w_;
  Schema<Row> schema_;
  std::optional<base::Error> err_;
  std::string buf_;
};

template <class Row>
class JSONWriter final : public RowWriter<Row> {
 public:
  static base::Result<std::unique_ptr<JSONWriter>> New(Destination& w, Schema<Row> schema) {
    std::vector<std::string> keys;
    for (const auto& c : schema) keys.push_back(internal::EncodeKey(c.Key));
    if (auto st = w.Write("["); !st) return st.error();
    return std::unique_ptr<JSONWriter>(new JSONWriter(w, std::move(schema), std::move(keys)));
  }
  base::Status Write(const Row& row) override {
    if (err_) return *err_;
    // The row goes straight into its indented layout: "{", each member on
    // a line of its own four blanks in, "}" two blanks in. Only a list or
    // map value has lines of its own to re-indent.
    buf_.assign(started_ ? ",\n  " : "\n  ");
    if (schema_.empty()) {
      buf_.append("{}");
    } else {
      buf_.push_back('{');
      for (size_t i = 0; i < schema_.size(); ++i) {
        if (i) buf_.push_back(',');
        buf_.append("\n    ");
        buf_.append(keys_[i]);
        buf_.append(": ");
        const size_t mark = buf_.size();
        if (auto st = AppendCompact(buf_, schema_[i].Value(row)); !st) {
          err_ = st.error();
          return st;
        }
        if (buf_.size() > mark + 2 && (buf_[mark] == '[' || buf_[mark] == '{')) {
          nested_.assign(buf_, mark, std::string::npos);
          buf_.resize(mark);
          internal::AppendIndented(buf_, nested_, 2);
        }
      }
      buf_.append("\n  }");
    }
    started_ = true;
    if (auto st = w_.Write(buf_); !st) {
      err_ = st.error();
      return st;
    }
    return base::Ok();
  }
  base::Status Close() override {
    if (err_) return *err_;
    if (auto st = w_.Write(started_ ? "\n]" : "]"); !st) {
      err_ = st.error();
      return st;
    }
    return base::Ok();
  }

 private:
  JSONWriter(Destination& w, Schema<Row> schema, std::vector<std::string> keys)
      : w_(w), schema_(std::move(schema)), keys_(std::move(keys)) {}
  Destination& w_;
  Schema<Row> schema_;
  std::vector<std::string> keys_;
  bool started_ = false;
  std::optional<base::Error> err_;
  std::string nested_, buf_;
};

// WriterFor gives a CSV writer for "csv" or "", a JSON writer for "json"
// (exact words), and otherwise "export: unknown format %q" without writing.
template <class Row>
base::Result<std::unique_ptr<RowWriter<Row>>> WriterFor(Destination& w, Schema<Row> schema, std::string_view format) {
  if (format.empty() || format == "csv") {
    auto r = CSVWriter<Row>::New(w, std::move(schema));
    if (!r) return r.error();
    return std::unique_ptr<RowWriter<Row>>(std::move(*r));
  }
  if (format == "json") {
    auto r = JSONWriter<Row>::New(w, std::move(schema));
    if (!r) return r.error();
    return std::unique_ptr<RowWriter<Row>>(std::move(*r));
  }
  return internal::UnknownFormat(format);
}

// ToCSV renders a whole result in memory.
template <class Row>
std::string ToCSV(const Schema<Row>& schema, const std::vector<Row>& rows) {
  StringDestination d;
  auto w = CSVWriter<Row>::New(d, schema);
  if (!w) return d.out;  // memory does not fail
  for (const auto& r : rows) (void)(*w)->Write(r);
  (void)(*w)->Close();
  return std::move(d.out);
}

// ToJSON renders a whole result in memory; a value without JSON form fails.
template <class Row>
base::Result<std::string> ToJSON(const Schema<Row>& schema, const std::vector<Row>& rows) {
  StringDestination d;
  auto w = JSONWriter<Row>::New(d, schema);
  if (!w) return w.error();
  for (const auto& r : rows) {
    if (auto st = (*w)->Write(r); !st) return st.error();
  }
  if (auto st = (*w)->Close(); !st) return st.error();
  return std::move(d.out);
}

}  // namespace orvik::export_
