/*
 * Converts TOML text into the program's Value, Table and Array types through toml++, and writes
 * such tables back out as TOML text. Parse runs toml++, then ConvertTable and Convert copy the
 * tree recursively, keeping each date or time as the text toml++ prints for it. Emit hands the
 * document to EmitTable, which writes a table's plain entries through Inline and then recurses
 * into its sub-tables as dotted sections. Key and Quote choose between bare and quoted spellings,
 * and a string or key that is not valid UTF-8 makes Emit return an error instead of text.
 */
#include "lib/toml/toml.h"

#include <fmt/format.h>

#include <cmath>
#include <sstream>
#include <toml++/toml.h>

#include "lib/base/strings.h"

namespace orvik::toml {
namespace {

// The text is whatever toml++'s stream operator prints; the tests expect it to be the TOML
// spelling, such as 1979-05-27T07:32:00Z.
template <typename T>
std::string Spelling(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Declared ahead of its definition because Convert and ConvertTable call each other.
Value Convert(const ::toml::node& n);

Table ConvertTable(const ::toml::table& t) {
  Table out;
  // Table is a std::map, so keys end up in byte order whatever their order in the document.
  for (auto&& [k, v] : t) out.emplace(std::string(k.str()), Convert(v));
  return out;
}

Value Convert(const ::toml::node& n) {
  switch (n.type()) {
    case ::toml::node_type::string: return Value(std::string(n.as_string()->get()));
    case ::toml::node_type::integer: return Value(static_cast<int64_t>(n.as_integer()->get()));
    case ::toml::node_type::floating_point: return Value(n.as_floating_point()->get());
    case ::toml::node_type::boolean: return Value(n.as_boolean()->get());
    case ::toml::node_type::date:
      return Value(DateTime{DateTime::Kind::kLocalDate, Spelling(n.as_date()->get())});
    case ::toml::node_type::time:
      return Value(DateTime{DateTime::Kind::kLocalTime, Spelling(n.as_time()->get())});
    case ::toml::node_type::date_time: {
      const auto& dt = n.as_date_time()->get();
      // A date-time with no offset is local; any offset, including Z, makes it an offset
      // date-time.
      return Value(DateTime{dt.is_local() ? DateTime::Kind::kLocalDateTime : DateTime::Kind::kOffsetDateTime,
                            Spelling(dt)});
    }
    case ::toml::node_type::array: {
      Array a;
      for (const auto& e : *n.as_array()) a.push_back(Convert(e));
      return Value(std::move(a));
    }
    case ::toml::node_type::table: return Value(ConvertTable(*n.as_table()));
    // toml++'s none type, and any type not listed, falls through to an empty table.
    case ::toml::node_type::none: break;
  }
  return Value(Table{});
}

bool IsBareKey(std::string_view k) {
  // An empty key is never bare, so "" is written quoted (the test stores a value under "").
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> Quote(std::string_view s) {
  if (!base::ValidUTF8(s)) return base::New("string is not valid UTF-8");
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> Key(std::string_view k) {
  if (IsBareKey(k)) return std::string(k);
  return Quote(k);
}

std::string Float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // fmt prints the shortest text that reads back as d, so 3.0 gives "3" and gains ".0" to stay a
  // float, while 1e300 gives "1e+300" and is left as it is.
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Builds the one-line form: "[a, b]" for arrays and "{ k = v }" for tables, with an empty table as
// "{}". The first failing element or key returns its error at once.
base::Result<std::string> Inline(const Value& v) {
  switch (v.type()) {
    case Type::kString: return Quote(v.AsString());
    case Type::kInteger: return std::to_string(v.AsInteger());
    case Type::kFloat: return Float(v.AsFloat());
    case Type::kBoolean: return std::string(v.AsBoolean() ? "true" : "false");
    case Type::kDateTime: return v.AsDateTime().text;
    case Type::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.AsArray()) {
        auto t = Inline(e);
        if (!t) return t;
        out += first ? "" : ", ";
        first = false;
        out += *t;
      }
      return out + "]";
    }
    case Type::kTable: {
      if (v.AsTable().empty()) return std::string("{}");
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.AsTable()) {
        auto key = Key(k);
        if (!key) return key;
        auto t = Inline(e);
        if (!t) return t;
        out += first ? " " : ", ";
        first = false;
        out += *key + " = " + *t;
      }
      return out + " }";
    }
  }
  return std::string();
}

// Depth 0 is the document itself and gets no header; at depth n the header is indented 2·(n−1)
// spaces and the entries 2·n. Plain entries must come before any sub-table header, or TOML would
// read them as members of that sub-table.
base::Status EmitTable(std::string& out, const Table& table, std::string path, int depth) {
  if (depth > 0) {
    // A blank line goes before every header except when nothing has been written yet.
    if (!out.empty()) out += "\n";
    out += std::string(static_cast<size_t>(2 * (depth - 1)), ' ') + "[" + path + "]\n";
  }
  std::string indent(static_cast<size_t>(2 * depth), ' ');
  for (const auto& [k, v] : table) {
    if (v.IsTable()) continue;
    auto key = Key(k);
    if (!key) return key.error();
    auto text = Inline(v);
    if (!text) return base::Wrap(text.error(), fmt::format("key {}", *key));
    out += indent + *key + " = " + *text + "\n";
  }
  for (const auto& [k, v] : table) {
    if (!v.IsTable()) continue;
    auto key = Key(k);
    if (!key) return key.error();
    // The child's dotted name joins already quoted keys, for example mcp_servers and "a.b c" give
    // mcp_servers."a.b c".
    if (auto st = EmitTable(out, v.AsTable(), path.empty() ? *key : path + "." + *key, depth + 1); !st) return st;
  }
  return base::Ok();
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kString: return "a string";
    case Type::kInteger: return "an integer";
    case Type::kFloat: return "a float";
    case Type::kBoolean: return "a boolean";
    case Type::kDateTime: return "a date or time";
    case Type::kArray: return "an array";
    case Type::kTable: return "a table";
  }
  // Returned only for a value outside the seven enumerators.
  return "a value";
}

base::Result<Table> Parse(std::string_view text) {
  try {
    ::toml::table t = ::toml::parse(text);
    return ConvertTable(t);
  } catch (const ::toml::parse_error& e) {
    // toml++ reports failures by throwing parse_error here; it becomes an error that names its
    // line and column.
    return base::Errorf("line {}, column {}: {}", e.source().begin.line, e.source().begin.column, e.description());
  }
}

const Value* Find(const Table& table, std::string_view key) {
  // A std::string is built for the lookup because the map's comparator takes only std::string.
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

base::Result<std::string> Emit(const Table& document) {
  std::string out;
  if (auto st = EmitTable(out, document, "", 0); !st) return st.error();
  return out;
}

}  // namespace orvik::toml
