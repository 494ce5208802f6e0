// Encodings: base64, base64url, hex, URL query, JSON.
#include <yaml.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strict decoding; pad_mode 0: padding required, 1: optional.
std::optional<std::string> B64Decode(std::string_view in, const char* alphabet, int pad_mode, size_t* bad) {
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), -1);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = in.size();
  size_t pads = 0;
  while (n > 0 && in[n - 1] == '=') {
    --n;
    ++pads;
  }
  if (pads > 2) {
    *bad = n;
    return std::nullopt;
  }
  size_t total = n + pads;
  if (pad_mode == 0 && total % 4 != 0) {
    *bad = total - total % 4;
    return std::nullopt;
  }
  if (pads > 0 && total % 4 != 0) {
    *bad = n;
    return std::nullopt;
  }
  if (n % 4 == 1) {
    *bad = n - 1;
    return std::nullopt;
  }
  for (size_t i = 0; i < n; ++i) {
    int8_t v = map[static_cast<unsigned char>(in[i])];
    if (v < 0) {
      *bad = i;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (pads > 0 && (n % 4) + pads != 4) {
    *bad = n;
    return std::nullopt;
  }
  return out;
}

std::optional<Value> Base64Encode(BuiltinContext&, Args a) {
  return Value::String(B64Encode(StrArg("base64.encode", a, 0), kStd, true));
}

std::optional<Value> Base64Decode(BuiltinContext&, Args a) {
  size_t bad = 0;
  auto r = B64Decode(StrArg("base64.decode", a, 0), kStd, 0, &bad);
  if (!r) ThrowBuiltin("base64.decode", fmt::format("illegal base64 data at input byte {}", bad));
  return Value::String(std::move(*r));
}

std::optional<Value> Base64IsValid(BuiltinContext&, Args a) {
  size_t bad = 0;
  return Value::Bool(B64Decode(StrArg("base64.is_valid", a, 0), kStd, 0, &bad).has_value());
}

std::optional<Value> Base64URLEncode(BuiltinContext&, Args a) {
  return Value::String(B64Encode(StrArg("base64url.encode", a, 0), kURL, true));
}

std::optional<Value> Base64URLEncodeNoPad(BuiltinContext&, Args a) {
  return Value::String(B64Encode(StrArg("base64url.encode_no_pad", a, 0), kURL, false));
}

std::optional<Value> Base64URLDecode(BuiltinContext&, Args a) {
  size_t bad = 0;
  auto r = B64Decode(StrArg("base64url.decode", a, 0), kURL, 1, &bad);
  if (!r) ThrowBuiltin("base64url.decode", fmt::format("illegal base64 data at input byte {}", bad));
  return Value::String(std::move(*r));
}

std::optional<Value> HexEncode(BuiltinContext&, Args a) {
  const std::string& s = StrArg("hex.encode", a, 0);
  std::string out;
  const char* d = "0123456789abcdef";
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return Value::String(std::move(out));
}

std::string GoRuneQuote(char c) { return fmt::format("'{}'", std::string(1, c)); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Value> HexDecode(BuiltinContext&, Args a) {
  const std::string& s = StrArg("hex.decode", a, 0);
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexVal(s[i]);
    if (hi < 0) ThrowBuiltin("hex.decode", fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(s[i]), GoRuneQuote(s[i])));
    if (i + 1 >= s.size()) ThrowBuiltin("hex.decode", "encoding/hex: odd length hex string");
    int lo = HexVal(s[i + 1]);
    if (lo < 0) ThrowBuiltin("hex.decode", fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(s[i + 1]), GoRuneQuote(s[i + 1])));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return Value::String(std::move(out));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  const char* d = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Value> URLQueryEncode(BuiltinContext&, Args a) {
  return Value::String(QueryEscape(StrArg("urlquery.encode", a, 0)));
}

std::optional<Value> URLQueryDecode(BuiltinContext&, Args a) {
  const std::string& s = StrArg("urlquery.decode", a, 0);
  auto r = QueryUnescape(s);
  if (!r) ThrowBuiltin("urlquery.decode", "invalid URL escape");
  return Value::String(std::move(*r));
}

std::optional<Value> URLQueryEncodeObject(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("urlquery.encode_object", a, 0);
  std::string out;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  };
  for (const auto& [k, v] : obj.members()) {
    if (!k.is_string()) ThrowType("urlquery.encode_object", 1, "object[string: any<string, array[string], set[string]>]", obj);
    if (v.is_string()) {
      add(k.as_string(), v.as_string());
    } else if (v.is_array() || v.is_set()) {
      for (const Value& e : v.items()) {
        if (!e.is_string()) ThrowType("urlquery.encode_object", 1, "object[string: any<string, array[string], set[string]>]", obj);
        add(k.as_string(), e.as_string());
      }
    } else {
      ThrowType("urlquery.encode_object", 1, "object[string: any<string, array[string], set[string]>]", obj);
    }
  }
  return Value::String(std::move(out));
}

std::optional<Value> URLQueryDecodeObject(BuiltinContext&, Args a) {
  const std::string& s = StrArg("urlquery.decode_object", a, 0);
  std::map<std::string, std::vector<Value>> m;
  size_t start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    std::string part = s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto k = QueryUnescape(part.substr(0, eq));
      auto v = QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
      if (!k || !v) ThrowBuiltin("urlquery.decode_object", "invalid URL escape");
      m[*k].push_back(Value::String(*v));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::vector<std::pair<Value, Value>> out;
  for (auto& [k, v] : m) out.emplace_back(Value::String(k), Value::Array(std::move(v)));
  return Value::Object(std::move(out));
}

std::optional<Value> JSONMarshal(BuiltinContext&, Args a) {
  std::string out;
  AppendJSON(out, a[0], true);
  return Value::String(std::move(out));
}

std::optional<Value> JSONMarshalWithOptions(BuiltinContext&, Args a) {
  constexpr const char* kFn = "json.marshal_with_options";
  const Value& opts = ObjArg(kFn, a, 1);
  std::string prefix, indent = "\t";
  bool pretty = false, has_indent_or_prefix = false;
  for (const auto& [k, v] : opts.members()) {
    std::string key = k.is_string() ? k.as_string() : k.ToJSON();
    if (key == "pretty") {
      if (!v.is_bool()) ThrowType(kFn, 2, "object with pretty as boolean", opts);
      pretty = v.as_bool();
    } else if (key == "indent" || key == "prefix") {
      if (!v.is_string()) ThrowType(kFn, 2, fmt::format("object with {} as string", key), opts);
      (key == "indent" ? indent : prefix) = v.as_string();
      has_indent_or_prefix = true;
    } else {
      ThrowBuiltin(kFn, fmt::format("object contained unknown key {}", key));
    }
  }
  std::string out;
  // An indent or prefix asks for pretty output unless pretty says no.
  bool indented = opts.Find("pretty") ? pretty : has_indent_or_prefix;
  if (!indented) {
    AppendJSON(out, a[0], true);
  } else {
    json::WriteOptions o{.escape_html = true, .prefix = prefix, .indent = indent};
    AppendJSON(out, a[0], o, /*pretty=*/true);
  }
  return Value::String(std::move(out));
}

std::optional<Value> JSONUnmarshal(BuiltinContext&, Args a) {
  auto v = Value::FromJSON(StrArg("json.unmarshal", a, 0));
  if (!v) ThrowBuiltin("json.unmarshal", v.error().message());
  return *v;
}

std::optional<Value> JSONIsValid(BuiltinContext&, Args a) {
  if (!a[0].is_string()) return Value::Bool(false);
  return Value::Bool(json::Valid(a[0].as_string()));
}

// ---- YAML ----

Value YAMLScalar(const yaml_node_t* n) {
  std::string s(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  if (n->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return Value::String(s);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  auto num = Value::NumberFromText(s);
  if (num) return *num;
  return Value::String(s);
}

Value YAMLNode(yaml_document_t* doc, const yaml_node_t* n, int depth) {
  if (!n || depth > 1000) return Value();
  switch (n->type) {
    case YAML_SCALAR_NODE: return YAMLScalar(n);
    case YAML_SEQUENCE_NODE: {
      std::vector<Value> items;
      for (yaml_node_item_t* it = n->data.sequence.items.start; it < n->data.sequence.items.top; ++it) {
        items.push_back(YAMLNode(doc, yaml_document_get_node(doc, *it), depth + 1));
      }
      return Value::Array(std::move(items));
    }
    case YAML_MAPPING_NODE: {
      std::vector<std::pair<Value, Value>> members;
      for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
        members.emplace_back(YAMLNode(doc, yaml_document_get_node(doc, p->key), depth + 1),
                             YAMLNode(doc, yaml_document_get_node(doc, p->value), depth + 1));
      }
      return Value::Object(std::move(members));
    }
    default: return Value();
  }
}

// One YAML document to a value; nullopt when the text is not YAML.
std::optional<Value> LoadYAML(const std::string& text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  std::optional<Value> out;
  if (yaml_parser_load(&parser, &doc)) {
    out = YAMLNode(&doc, yaml_document_get_root_node(&doc), 0);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

std::optional<Value> YAMLIsValid(BuiltinContext&, Args a) {
  if (!a[0].is_string()) return Value::Bool(false);
  return Value::Bool(LoadYAML(a[0].as_string()).has_value());
}

std::optional<Value> YAMLUnmarshal(BuiltinContext&, Args a) {
  auto v = LoadYAML(StrArg("yaml.unmarshal", a, 0));
  if (!v) ThrowBuiltin("yaml.unmarshal", "invalid YAML");
  return *v;
}

// Writing YAML: block style, keys in the document's (sorted) order, and
// strings quoted whenever their plain form would read back as something
// else ("true", "1e3", "null", "" ...), so yaml.unmarshal(yaml.marshal(x))
// gives x again.
bool PlainReadsBack(const std::string& s) {
  static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF", ".inf", ".Inf", ".INF",
                                                "-.inf", "+.inf", ".nan", ".NaN", ".NAN", "<<"};
  for (auto w : kWords) {
    if (s == w) return false;
  }
  // Anything that starts like a number (1_000, 0x1F, .5, +3) is quoted: some
  // readers take those spellings as numbers.
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) return false;
  yaml_node_t n{};
  n.type = YAML_SCALAR_NODE;
  n.data.scalar.value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data()));
  n.data.scalar.length = s.size();
  n.data.scalar.style = YAML_PLAIN_SCALAR_STYLE;
  Value back = YAMLScalar(&n);
  return back.is_string() && back.as_string() == s;
}

class YAMLWriter {
 public:
  YAMLWriter() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &YAMLWriter::Sink, &out_);
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);
  }
  ~YAMLWriter() { yaml_emitter_delete(&e_); }
  YAMLWriter(const YAMLWriter&) = delete;
  YAMLWriter& operator=(const YAMLWriter&) = delete;

  std::optional<std::string> Write(const Value& v) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!Emit(ev)) return std::nullopt;
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!Emit(ev) || !Node(v, 0)) return std::nullopt;
    yaml_document_end_event_initialize(&ev, 1);
    if (!Emit(ev)) return std::nullopt;
    yaml_stream_end_event_initialize(&ev);
    if (!Emit(ev)) return std::nullopt;
    return std::move(out_);
  }

 private:
  static int Sink(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }
  bool Emit(yaml_event_t& ev) { return yaml_emitter_emit(&e_, &ev) == 1; }

  bool Scalar(const std::string& text, bool plain_ok) {
    yaml_event_t ev;
    yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                 static_cast<int>(text.size()), plain_ok ? 1 : 0, plain_ok ? 0 : 1,
                                 plain_ok ? YAML_ANY_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    return Emit(ev);
  }

  bool Node(const Value& v, int depth) {
    if (depth > 1000) return false;
    yaml_event_t ev;
    switch (v.type()) {
      case Value::Type::kNull: return Scalar("null", true);
      case Value::Type::kBool: return Scalar(v.as_bool() ? "true" : "false", true);
      case Value::Type::kNumber: return Scalar(v.NumberText(), true);
      case Value::Type::kString: return Scalar(v.as_string(), PlainReadsBack(v.as_string()));
      case Value::Type::kArray:
      case Value::Type::kSet:
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1,
                                             v.items().empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        if (!Emit(ev)) return false;
        for (const Value& item : v.items()) {
          if (!Node(item, depth + 1)) return false;
        }
        yaml_sequence_end_event_initialize(&ev);
        return Emit(ev);
      case Value::Type::kObject:
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1,
                                            v.members().empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        if (!Emit(ev)) return false;
        for (const auto& [k, item] : v.members()) {
          std::string key = k.is_string() ? k.as_string() : k.ToJSON();
          if (!Scalar(key, PlainReadsBack(key)) || !Node(item, depth + 1)) return false;
        }
        yaml_mapping_end_event_initialize(&ev);
        return Emit(ev);
    }
    return false;
  }

  yaml_emitter_t e_{};
  std::string out_;
};

std::optional<Value> YAMLMarshal(BuiltinContext&, Args a) {
  auto text = YAMLWriter().Write(a[0]);
  if (!text) ThrowBuiltin("yaml.marshal", "the value cannot be written as YAML");
  return Value::String(std::move(*text));
}

}  // namespace

std::optional<Value> ParseYAML(const std::string& text) { return LoadYAML(text); }

void RegisterEncoding(BuiltinMap& m) {
  Add(m, "yaml.marshal", 1, YAMLMarshal);
  Add(m, "yaml.is_valid", 1, YAMLIsValid);
  Add(m, "yaml.unmarshal", 1, YAMLUnmarshal);
  Add(m, "base64.encode", 1, Base64Encode);
  Add(m, "base64.decode", 1, Base64Decode);
  Add(m, "base64.is_valid", 1, Base64IsValid);
  Add(m, "base64url.encode", 1, Base64URLEncode);
  Add(m, "base64url.encode_no_pad", 1, Base64URLEncodeNoPad);
  Add(m, "base64url.decode", 1, Base64URLDecode);
  Add(m, "hex.encode", 1, HexEncode);
  Add(m, "hex.decode", 1, HexDecode);
  Add(m, "urlquery.encode", 1, URLQueryEncode);
  Add(m, "urlquery.decode", 1, URLQueryDecode);
  Add(m, "urlquery.encode_object", 1, URLQueryEncodeObject);
  Add(m, "urlquery.decode_object", 1, URLQueryDecodeObject);
  Add(m, "json.marshal", 1, JSONMarshal);
  Add(m, "json.marshal_with_options", 2, JSONMarshalWithOptions);
  Add(m, "json.unmarshal", 1, JSONUnmarshal);
  Add(m, "json.is_valid", 1, JSONIsValid);
}

}  // namespace orvik::rego::internal
