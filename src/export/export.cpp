#include "src/export/export.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::export_ {
namespace {

// DecodeAt reads the UTF-8 character at s[i]; an invalid byte counts as a
// character of its own (code point -1) of length 1.
int32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? (b <= 0xEF ? 3 : 0) : b >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t cp = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return -1;
  *len = n;
  return cp;
}

// isJSWhitespace: the Unicode White_Space set plus the byte-order mark.
bool isJSWhitespace(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

int32_t LastChar(std::string_view s) {
  // Step back over at most three continuation bytes to a lead byte.
  size_t start = s.size() - 1;
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  size_t len;
  int32_t c = DecodeAt(s, start, &len);
  if (start + len != s.size()) return -1;
  return c;
}

// LayOut places the shortest digits of a finite float (from to_chars in
// scientific form) in JavaScript's number notation.
std::string LayOut(std::string_view sci, bool exponent_form) {
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view et = sci.substr(e + 1);
  if (!et.empty() && et[0] == '+') et.remove_prefix(1);
  std::from_chars(et.data(), et.data() + et.size(), exp);
  std::string out = neg ? "-" : "";
  if (exponent_form) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out.append(std::to_string(exp < 0 ? -exp : exp));
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

template <class F>
std::string JSONNumber(F f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  F a = std::fabs(f);
  bool exp_form = f != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  return LayOut(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), exp_form);
}

std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (d > std::numeric_limits<double>::max()) return "Infinity";
  if (d < -std::numeric_limits<double>::max()) return "-Infinity";
  if (d == 0) return "0";
  return JSONNumber(d);
}

template <class I>
void appendInteger(std::string& out, I x) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// encodeJSON appends value's compact JSON. A non-finite float fails unless
// null_nonfinite (the repaired second pass) is set.
bool encodeJSON(std::string& out, const Value& value, bool top, bool null_nonfinite) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Absent>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          appendInteger(out, x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            if (!null_nonfinite) return false;
            out.append("null");
          } else if (top && x == 0) {
            out.push_back('0');
          } else {
            out.append(JSONNumber(x));
          }
        } else if constexpr (std::is_same_v<T, NumberText>) {
          out.append(x.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::WriteString(out, x);
        } else if constexpr (std::is_same_v<T, TextRef>) {
          json::WriteString(out, x.text);
        } else if constexpr (std::is_same_v<T, List>) {
          if (!x) {
            out.append(null_nonfinite ? "[]" : "null");
            return true;
          }
          out.push_back('[');
          for (size_t i = 0; i < x->size(); ++i) {
            if (i) out.push_back(',');
            if (!encodeJSON(out, (*x)[i], false, null_nonfinite)) return false;
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Map>) {
          if (!x) {
            out.append(null_nonfinite ? "{}" : "null");
            return true;
          }
          out.push_back('{');
          bool first = true;
          for (const auto& [k, v] : *x) {
            if (!first) out.push_back(',');
            first = false;
            json::WriteString(out, k);
            out.push_back(':');
            if (!encodeJSON(out, v, false, null_nonfinite)) return false;
          }
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (!x.data) {
            out.append(null_nonfinite ? "[]" : "null");
            return true;
          }
          json::WriteString(out, base::Base64Encode(*x.data));
        }
        return true;
      },
      value.v);
}

bool HasNonFinite(const Value& value) {
  if (const auto* d = std::get_if<double>(&value.v)) return !std::isfinite(*d);
  if (const auto* f = std::get_if<float>(&value.v)) return !std::isfinite(*f);
  return false;
}

// kCellByte marks, per byte, what the plain-text fast path of a cell must
// look at: 1 for a byte that forces quoting, 2 for ASCII white space, 4 for
// a byte of a non-ASCII character, 8 for a formula lead.
constexpr auto kCellByte = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {'"', ',', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= 1;
  for (int c = 0x09; c <= 0x0D; ++c) t[c] |= 2;
  t[' '] |= 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= 4;
  for (char c : {'=', '+', '-', '@'}) t[static_cast<unsigned char>(c)] |= 8;
  return t;
}();

// appendCell writes text as a cell once its guard and quoting are decided:
// the guard apostrophe goes inside the quotes, and quotes are doubled.
void appendCell(std::string& out, std::string_view text, bool guard, bool quote) {
  if (quote) out.push_back('"');
  if (guard) out.push_back('\'');
  if (!quote) {
    out.append(text);
    return;
  }
  size_t from = 0;
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
    out.append(text.substr(from, q + 1 - from));
    out.push_back('"');
    from = q + 1;
  }
  out.append(text.substr(from));
  out.push_back('"');
}

// AppendPlainTextCell writes the cell of a free text whose first and last
// characters are ASCII and not white space, the common case of a large
// export, in one pass; it returns false, writing nothing, for any other
// text, which the general rules below handle.
bool AppendPlainTextCell(std::string& out, std::string_view text) {
  if (text.empty()) return false;
  const uint8_t first = kCellByte[static_cast<unsigned char>(text.front())];
  const uint8_t last = kCellByte[static_cast<unsigned char>(text.back())];
  if ((first | last) & 6) return false;
  bool quote = false;
  for (char c : text) {
    if (kCellByte[static_cast<unsigned char>(c)] & 1) {
      quote = true;
      break;
    }
  }
  appendCell(out, text, (first & 8) != 0, quote);
  return true;
}

}  // namespace

base::Status AppendCompact(std::string& out, const Value& value) {
  const size_t mark = out.size();
  if (encodeJSON(out, value, true, false)) return base::Ok();
  // The repair turns non-finite floats into null and null lists and maps
  // below the top into empty ones; a top-level null stays null.
  out.resize(mark);
  bool top_null = std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Map>) return !x;
        else if constexpr (std::is_same_v<T, Bytes>) return !x.data;
        else return false;
      },
      value.v);
  if (top_null || HasNonFinite(value)) {
    out.append("null");
    return base::Ok();
  }
  encodeJSON(out, value, true, true);
  return base::Ok();
}

base::Result<std::string> EncodeCompact(const Value& value) {
  std::string out;
  if (auto st = AppendCompact(out, value); !st) return st.error();
  return out;
}

void AppendCSVCell(std::string& out, const Value& value) {
  // Most cells are borrowed text and go out without a copy of their own.
  std::string owned;
  std::string_view text;
  bool free_text = true;
  bool present = true;
  char digits[24];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Absent>) {
          present = false;
        } else if constexpr (std::is_same_v<T, NumberText>) {
          text = x.text;
          free_text = false;
        } else if constexpr (std::is_same_v<T, bool>) {
          text = x ? "true" : "false";
          free_text = false;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          auto r = std::to_chars(digits, digits + sizeof digits, x);
          text = std::string_view(digits, static_cast<size_t>(r.ptr - digits));
          free_text = false;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          owned = formatNumber(static_cast<double>(x));
          text = owned;
          free_text = false;
        } else if constexpr (std::is_same_v<T, std::string>) {
          text = x;
        } else if constexpr (std::is_same_v<T, TextRef>) {
          text = x.text;
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Map>) {
          if (!x) {
            present = false;
          } else {
            owned = *EncodeCompact(value);
            text = owned;
          }
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (!x.data) {
            present = false;
          } else {
            owned = *EncodeCompact(value);
            text = owned;
          }
        }
      },
      value.v);
  if (!present) return;
  if (free_text && AppendPlainTextCell(out, text)) return;

  bool guard = false;
  if (free_text && !text.empty()) {
    // A cell that begins with a tab or CR is guarded too: some spreadsheets
    // strip those before reading the rest as a formula.
    if (text[0] == '\t' || text[0] == '\r') guard = true;
    size_t i = 0;
    while (!guard && i < text.size()) {
      size_t len;
      int32_t c = DecodeAt(text, i, &len);
      if (c >= 0 && isJSWhitespace(c)) {
        i += len;
        continue;
      }
      guard = c == '=' || c == '+' || c == '-' || c == '@';
      break;
    }
  }

  // Quoting looks at the cell as guarded: after an apostrophe the first
  // character is never white space.
  bool quote = false;
  for (char c : text) {
    if (c == '"' || c == ',' || c == '\n' || c == '\r') {
      quote = true;
      break;
    }
  }
  if (!quote && !text.empty()) {
    size_t len;
    int32_t first = DecodeAt(text, 0, &len);
    quote = (!guard && first >= 0 && isJSWhitespace(first)) || [&] {
      int32_t last = LastChar(text);
      return last >= 0 && isJSWhitespace(last);
    }();
  }
  appendCell(out, text, guard, quote);
}

std::string EscapeCSVCell(const Value& value) {
  std::string out;
  AppendCSVCell(out, value);
  return out;
}

std::string Filename(std::string_view prefix, std::string_view ext, base::Time t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), static_cast<long>(hms.seconds().count()), ext);
}

namespace internal {

std::string CSVPreamble(const std::vector<std::string>& headers) {
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) out.push_back(',');
    AppendCSVCell(out, Value(headers[i]));
  }
  return out;
}

std::string EncodeKey(const std::string& key) { return json::QuoteString(key); }

void AppendIndented(std::string& out, std::string_view compact, int depth) {
  // Every line carries the two-blank array prefix: a row object's members
  // start at four blanks.
  bool in_string = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) out.push_back(compact[++i]);
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline(depth);
        }
        break;
      case '}':
      case ']':
        --depth;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

base::Error UnknownFormat(std::string_view format) {
  return base::New("export: unknown format " + base::Quote(format));
}

}  // namespace internal
}  // namespace orvik::export_
