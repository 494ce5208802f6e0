/*
 * Extracts the model name and token usage from the "_meta" of a raw request (params._meta) and of
 * a raw response (_meta) in one pass over the text. Scanner tracks a position and a sticky failed
 * flag; it validates everything it passes but decodes only the members asked for. Decoder drives
 * the Scanner with typed readers that set mismatch when a value has the wrong type. Decode
 * succeeds only if neither flag is set and nothing but whitespace follows the value.
 * AttributeModel then combines the two results, preferring what the response says.
 */
#include "src/pipeline/internal/model_meta.h"

#include <charconv>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/storage/helpers.h"

namespace orvik::pipeline::internal {

namespace {

// Nesting deeper than this fails the decode, which bounds the recursion in SkipValue and in the
// member walks.
constexpr int kMaxDepth = 10000;

// Scanner walks JSON text, validating everything it skips, and decodes only
// the members that model attribution needs. Any syntax error or type
// mismatch marks the whole decode failed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Once set, failed_ is never cleared, so later steps can check it once instead of after every
  // read.
  bool failed() const { return failed_; }
  void Fail() { failed_ = true; }

  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Trailing whitespace is skipped, so a text such as "{} \n" still counts as fully consumed.
  bool AtEnd() {
    SkipWS();
    return pos_ >= s_.size();
  }
  char Peek() {
    SkipWS();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Any prefix mismatch fails the decode; for example "nul" or "tru" are rejected here.
  bool ConsumeLiteral(std::string_view lit) {
    SkipWS();
    if (s_.substr(pos_, lit.size()) != lit) {
      Fail();
      return false;
    }
    pos_ += lit.size();
    return true;
  }

  // ParseString reads a string literal (with the opening quote next) and
  // decodes it into out when out is not null.
  bool ParseString(std::string* out) {
    // The comma expression marks the failure and then returns false.
    if (!Consume('"')) return Fail(), false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters below 0x20 inside a string are rejected, as JSON requires.
      if (c < 0x20) return Fail(), false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // A backslash at the very end of the input leaves the loop and falls through to the failure
      // below.
      if (++pos_ >= s_.size()) break;
      char e = s_[pos_++];
      if (char simple = json::SimpleEscape(e)) {
        if (out) out->push_back(simple);
        continue;
      }
      if (e != 'u') return Fail(), false;
      auto cp = Hex4();
      if (!cp) return Fail(), false;
      char32_t r = *cp;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate pairs with a following low one; alone it is
        // the replacement character.
        if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
          // If the next escape is not a low surrogate, the position is rewound so that escape is
          // decoded on its own.
          size_t save = pos_;
          pos_ += 2;
          auto lo = Hex4();
          // Bad hex digits in the second escape fail the whole decode, not just this string.
          if (!lo) return Fail(), false;
          if (*lo >= 0xDC00 && *lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
          } else {
            pos_ = save;
            r = 0xFFFD;
          }
        } else {
          r = 0xFFFD;
        }
      } else if (r >= 0xDC00 && r < 0xE000) {
        // A low surrogate with no high surrogate before it also becomes U+FFFD.
        r = 0xFFFD;
      }
      if (out) base::AppendRune(*out, r);
    }
    Fail();
    return false;
  }

  // ParseNumber reads a number literal and returns its text.
  std::optional<std::string_view> ParseNumber() {
    SkipWS();
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Fail(), std::nullopt;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return Fail(), std::nullopt;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail(), std::nullopt;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return Fail(), std::nullopt;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // SkipValue validates and skips one value of any type.
  void SkipValue(int depth = 0) {
    if (failed_) return;
    if (depth > kMaxDepth) return Fail();
    switch (Peek()) {
      case '{': {
        ++pos_;
        if (Consume('}')) return;
        do {
          // Object keys must be strings followed by a colon; anything else fails.
          if (!ParseString(nullptr) || !Consume(':')) return Fail();
          SkipValue(depth + 1);
          if (failed_) return;
        } while (Consume(','));
        if (!Consume('}')) Fail();
        return;
      }
      case '[': {
        ++pos_;
        if (Consume(']')) return;
        do {
          SkipValue(depth + 1);
          if (failed_) return;
        } while (Consume(','));
        if (!Consume(']')) Fail();
        return;
      }
      case '"': ParseString(nullptr); return;
      case 't': ConsumeLiteral("true"); return;
      case 'f': ConsumeLiteral("false"); return;
      case 'n': ConsumeLiteral("null"); return;
      default: ParseNumber(); return;
    }
  }

  // ForEachMember walks an object (the '{' is next), calling fn(key) with
  // the scanner positioned at the member's value; fn must consume it.
  template <class Fn>
  void ForEachMember(int depth, Fn fn) {
    if (depth > kMaxDepth) return Fail();
    if (!Consume('{')) return Fail();
    if (Consume('}')) return;
    do {
      std::string key;
      if (!ParseString(&key) || !Consume(':')) return Fail();
      fn(key);
      if (failed_) return;
    } while (Consume(','));
    if (!Consume('}')) Fail();
  }

  // Kind of the next value: 'o' object, 'a' array, 's' string, 'n' null,
  // 'b' bool, 'd' number.
  char NextKind() {
    switch (Peek()) {
      case '{': return 'o';
      case '[': return 'a';
      case '"': return 's';
      case 'n': return 'n';
      case 't':
      case 'f': return 'b';
      default: return 'd';
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Reads exactly four hex digits of either case and advances only when all four are valid.
  std::optional<char32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// A type mismatch does not stop the walk (the rest must still be valid
// JSON), but it voids the result, like a strict typed decoder would.
struct Decoder {
  Scanner& sc;
  bool mismatch = false;

  void Text(std::string& out) {
    switch (sc.NextKind()) {
      case 's': sc.ParseString(&out); return;  // the text replaces any earlier one
      case 'n': sc.ConsumeLiteral("null"); return;  // null leaves the field alone
      default: mismatch = true; sc.SkipValue(); return;
    }
  }

  // Null leaves the field unchanged.
  void Int(int64_t& out) {
    switch (sc.NextKind()) {
      case 'n': sc.ConsumeLiteral("null"); return;
      case 'd': {
        auto text = sc.ParseNumber();
        // A malformed number has already failed the scanner, so there is nothing more to record
        // here.
        if (!text) return;
        int64_t v = 0;
        auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
        // Only a plain integer literal that fits fits the field.
        if (ec != std::errc() || p != text->data() + text->size()) {
          mismatch = true;
          return;
        }
        out = v;
        return;
      }
      default: mismatch = true; sc.SkipValue(); return;
    }
  }

  // Null clears any usage read so far. An object starts a new usage only when none exists, so a
  // repeated key merges into the earlier values, and fields it does not name keep them.
  void Usage(std::optional<ModelUsageMeta>& out, int depth) {
    switch (sc.NextKind()) {
      case 'n': sc.ConsumeLiteral("null"); out.reset(); return;
      case 'o': {
        if (!out) out.emplace();
        sc.ForEachMember(depth, [&](const std::string& key) {
          if (key == "input_tokens") return Int(out->input_tokens);
          if (key == "output_tokens") return Int(out->output_tokens);
          if (key == "total_tokens") return Int(out->total_tokens);
          sc.SkipValue(depth + 1);
        });
        return;
      }
      default: mismatch = true; sc.SkipValue(); return;
    }
  }

  // Unknown members of _meta are skipped but still validated; null clears the meta.
  void Meta(std::optional<ModelMeta>& out, int depth) {
    switch (sc.NextKind()) {
      case 'n': sc.ConsumeLiteral("null"); out.reset(); return;
      case 'o': {
        if (!out) out.emplace();
        sc.ForEachMember(depth, [&](const std::string& key) {
          if (key == "orvik.model") return Text(out->orvik_model);
          if (key == "model") return Text(out->model);
          if (key == "orvik.usage") return Usage(out->orvik_usage, depth + 1);
          if (key == "usage") return Usage(out->usage, depth + 1);
          sc.SkipValue(depth + 1);
        });
        return;
      }
      default: mismatch = true; sc.SkipValue(); return;
    }
  }

  // Object walks an object at this level, handing the member `want` to fn
  // and skipping the rest; null is accepted as "nothing".
  template <class Fn>
  void Object(std::string_view want, int depth, Fn fn) {
    switch (sc.NextKind()) {
      case 'n': sc.ConsumeLiteral("null"); return;
      case 'o':
        sc.ForEachMember(depth, [&](const std::string& key) {
          if (key == want) return fn();
          sc.SkipValue(depth + 1);
        });
        return;
      default: mismatch = true; sc.SkipValue(); return;
    }
  }
};

template <class Fn>
std::optional<ModelMeta> Decode(std::string_view raw, Fn walk) {
  // Empty input gives no meta without any scanning.
  if (raw.empty()) return std::nullopt;
  Scanner sc(raw);
  Decoder d{sc};
  std::optional<ModelMeta> meta;
  walk(d, meta);
  // A syntax error, trailing text or any type mismatch each void the result.
  if (sc.failed() || !sc.AtEnd() || d.mismatch) return std::nullopt;
  return meta;
}

}  // namespace

std::optional<ModelMeta> RequestModelMeta(std::string_view raw) {
  return Decode(raw, [](Decoder& d, std::optional<ModelMeta>& meta) {
    // The depth given to each level grows with the nesting, so the kMaxDepth limit counts levels
    // from the document root.
    d.Object("params", 0, [&] { d.Object("_meta", 1, [&] { d.Meta(meta, 2); }); });
  });
}

std::optional<ModelMeta> ResponseModelMeta(std::string_view raw) {
  return Decode(raw, [](Decoder& d, std::optional<ModelMeta>& meta) { d.Object("_meta", 0, [&] { d.Meta(meta, 1); }); });
}

// Worked example: the response names "m1" with no usage and the request names "m1" with usage 10
// in and 5 out. The result is model "m1" with 10 and 5 tokens and a derived total of 15. Had the
// request named "m2", no usage would be taken at all.
ModelAttribution AttributeModel(std::string_view raw_request, std::string_view raw_response) {
  std::optional<ModelMeta> req = RequestModelMeta(raw_request);
  std::optional<ModelMeta> resp = ResponseModelMeta(raw_response);
  std::string resp_model = resp ? storage::SanitizeModelID(resp->Model()) : "";
  std::string req_model = req ? storage::SanitizeModelID(req->Model()) : "";

  ModelAttribution out;
  std::optional<ModelUsageMeta> usage;
  // A model named by the response wins. Its usage comes from the response, or from the request
  // only if the request names the same model.
  if (!resp_model.empty()) {
    out.model = resp_model;
    if (resp->Usage()) {
      usage = resp->Usage();
    } else if (req && req_model == resp_model) {
      usage = req->Usage();
    }
  } else if (!req_model.empty()) {
    out.model = req_model;
    usage = req->Usage();
  } else {
    if (resp && resp->Usage()) {
      usage = resp->Usage();
    } else if (req) {
      usage = req->Usage();
    }
  }
  // With no usage, all three counts stay zero.
  if (!usage) return out;
  out.input_tokens = storage::ClampTokenCount(usage->input_tokens);
  out.output_tokens = storage::ClampTokenCount(usage->output_tokens);
  out.total_tokens = storage::ClampTokenCount(usage->total_tokens);
  // A missing total is derived from the clamped input and output counts, such as 10 + 5 = 15. A
  // sum above kMaxTokenCount leaves the total at zero.
  if (out.total_tokens == 0) {
    int64_t sum = out.input_tokens + out.output_tokens;
    out.total_tokens = sum <= storage::kMaxTokenCount ? sum : 0;
  }
  return out;
}

}  // namespace orvik::pipeline::internal
