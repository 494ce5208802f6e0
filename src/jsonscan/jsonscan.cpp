#include "src/jsonscan/jsonscan.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/jsonscan/canonical.h"

namespace orvik::jsonscan {

Collector::Collector(int64_t budget) : budget_(budget), partial_(budget <= 0) {}

void Collector::Walk(const json::Value& v) { walk(v, 0); }

void Collector::walk(const json::Value& v, int depth) {
  if (partial_) return;
  if (depth > kMaxDepth) {
    partial_ = true;
    return;
  }
  switch (v.type()) {
    case json::Type::kObject: {
      std::vector<const json::Member*> members;
      members.reserve(v.AsObject().size());
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
      for (const json::Member* m : members) {
        walk(m->value, depth + 1);
        if (partial_) return;
      }
      break;
    }
    case json::Type::kArray:
      for (const auto& e : v.AsArray()) {
        walk(e, depth + 1);
        if (partial_) return;
      }
      break;
    case json::Type::kString: {
      const std::string& s = v.AsString();
      if (collected_ + static_cast<int64_t>(s.size()) > budget_) {
        partial_ = true;
        return;
      }
      collected_ += static_cast<int64_t>(s.size());
      out_.push_back(s);
      break;
    }
    default:
      break;
  }
}

FieldCollector::FieldCollector(int64_t budget) : budget_(budget), partial_(budget <= 0) {}

void FieldCollector::Walk(const json::Value& v, const std::string& root) {
  std::string label = root;
  walk(v, label, 0);
}

void FieldCollector::Add(const std::string& label, const std::string& value) {
  if (!partial_) take(label, value, false);
}

bool FieldCollector::take(const std::string& label, const std::string& text, bool key) {
  if (collected_ + static_cast<int64_t>(text.size()) > budget_) {
    partial_ = true;
    return false;
  }
  collected_ += static_cast<int64_t>(text.size());
  Field f;
  f.label = label;
  f.value = text;
  f.canonical = Canonical(text);
  f.folded = FoldCase(f.canonical);
  if (f.canonical == f.value) f.canonical.clear();
  f.key = key;
  fields_.push_back(std::move(f));
  return true;
}

void FieldCollector::walk(const json::Value& v, std::string& label, int depth) {
  if (partial_) return;
  if (depth > kMaxDepth) {
    partial_ = true;
    return;
  }
  size_t base_len = label.size();
  switch (v.type()) {
    case json::Type::kObject: {
      std::vector<const json::Member*> members;
      members.reserve(v.AsObject().size());
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
      for (const json::Member* m : members) {
        label.push_back('.');
        label += m->name;
        if (take(label, m->name, true)) walk(m->value, label, depth + 1);
        label.resize(base_len);
        if (partial_) return;
      }
      break;
    }
    case json::Type::kArray: {
      size_t i = 0;
      for (const auto& e : v.AsArray()) {
        label.push_back('.');
        label += std::to_string(i++);
        walk(e, label, depth + 1);
        label.resize(base_len);
        if (partial_) return;
      }
      break;
    }
    case json::Type::kString:
      take(label, v.AsString(), false);
      break;
    default:
      break;
  }
}

Collected Collect(const json::Value& v, int64_t budget) {
  Collector c(budget);
  c.Walk(v);
  return {std::move(c.Out()), c.Partial()};
}

base::Result<Collected> CollectJSON(std::string_view text, int64_t budget) {
  if (text.empty()) return Collected{};
  if (text.size() > kMaxCollectJSONInput) return Collected{{}, true};
  auto v = json::Parse(text);
  if (!v) return v.error();
  return Collect(*v, budget);
}

namespace {

struct scanFrame {
  char kind;       // '{' or '['
  bool expectKey;  // the next string of this object is a key
};

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void markValueComplete(std::vector<scanFrame>& stack) {
  if (!stack.empty() && stack.back().kind == '{') stack.back().expectKey = true;
}

// scanStringEnd returns the position of the closing quote of the string
// whose opening quote is at open, or npos.
size_t scanStringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') return i;
  }
  return std::string_view::npos;
}

size_t scanPrimitiveEnd(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    if (isWhitespace(c) || c == ',' || c == ']' || c == '}') break;
    ++i;
  }
  return i;
}

std::string QuoteChar(char c) {
  std::string s(1, c);
  if (c == '\'') return "'\\''";
  return "'" + base::Quote(s).substr(1, base::Quote(s).size() - 2) + "'";
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(std::string_view body, size_t at, uint32_t* out) {
  if (at + 4 > body.size()) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexVal(body[at + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// DecodeBody decodes the text between the quotes of a JSON string literal
// as a strict JSON decoder does; invalid UTF-8 and lone surrogates become
// U+FFFD.
base::Result<std::string> DecodeBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (static_cast<unsigned char>(c) < 0x20) {
      return base::Errorf("invalid character {} in string literal", QuoteChar(c));
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    ++i;
    if (i >= body.size()) return base::New("unexpected end of JSON input");
    char e = body[i];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(body, i + 1, &cp)) return base::New("invalid character in \\u hexadecimal character escape");
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo = 0;
          if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u' && Hex4(body, i + 3, &lo) &&
              lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        base::AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return base::Errorf("invalid character {} in string escape code", QuoteChar(e));
    }
  }
  if (!base::ValidUTF8(out)) return base::ToValidUTF8(out);
  return out;
}

}  // namespace

base::Result<Collected> CollectJSONStringValues(std::string_view text, int64_t budget) {
  Collected res;
  if (text.empty()) return res;
  if (budget < 1) {
    res.partial = true;
    return res;
  }
  std::vector<scanFrame> stack;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (isWhitespace(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '{') {
      stack.push_back({'{', true});
      ++i;
      continue;
    }
    if (c == '[') {
      stack.push_back({'[', false});
      ++i;
      continue;
    }
    if (c == '}') {
      if (stack.empty() || stack.back().kind != '{') return base::Errorf("unexpected object close at byte {}", i);
      stack.pop_back();
      markValueComplete(stack);
      ++i;
      continue;
    }
    if (c == ']') {
      if (stack.empty() || stack.back().kind != '[') return base::Errorf("unexpected array close at byte {}", i);
      stack.pop_back();
      markValueComplete(stack);
      ++i;
      continue;
    }
    if (c == '"') {
      size_t end = scanStringEnd(text, i);
      if (end == std::string_view::npos) return base::New("unterminated JSON string");
      if (!stack.empty() && stack.back().kind == '{' && stack.back().expectKey) {
        stack.back().expectKey = false;
        i = end + 1;
        continue;
      }
      std::string_view body = text.substr(i + 1, end - i - 1);
      if (total + static_cast<int64_t>(body.size()) > budget) {
        res.partial = true;
        return res;
      }
      auto decoded = DecodeBody(body);
      if (!decoded) return base::Wrapf(decoded.error(), "decode JSON string at byte {}", i);
      total += static_cast<int64_t>(decoded->size());
      if (total > budget) {
        res.partial = true;
        return res;
      }
      res.strings.push_back(std::move(*decoded));
      markValueComplete(stack);
      i = end + 1;
      continue;
    }
    // A literal: its first byte is none of the stops, so this advances.
    i = scanPrimitiveEnd(text, i);
    markValueComplete(stack);
  }
  if (!stack.empty()) return base::New("incomplete JSON");
  return res;
}

}  // namespace orvik::jsonscan
