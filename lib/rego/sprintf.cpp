// sprintf with the verbs and flags of Go's fmt that policies use.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/base/strings.h"
#include "lib/rego/internal/number.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// The width counts code points rather than bytes, so "é" padded to width 3 gets two spaces. '-'
// pads on the right. '0' pads with zeros only for numeric text, and the zeros go after a leading
// sign, so "-5" at width 4 becomes "-005". Otherwise spaces go on the left.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  int n = static_cast<int>(CountCodePoints(s));
  if (sp.width < 0 || n >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

// Gives the unquoted text of a value. Strings come out raw and numbers as their number text; all
// other values go through ToString.
std::string Plain(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_number()) return v.NumberText();
  return v.ToString();
}

// Only non-empty text that does not start with '-' gets a sign. When both flags are set, '+' wins
// over ' '.
std::string WithSign(std::string s, const Spec& sp) {
  if (!s.empty() && s[0] != '-') {
    if (sp.plus) return "+" + s;
    if (sp.space) return " " + s;
  }
  return s;
}

// Values held as int64 are built digit by digit, least significant first. The magnitude is taken
// as unsigned 0 minus the value, so the most negative int64 does not overflow. For example, -255
// in base 16 gives "-ff". Any other number returns NumberText unchanged.
std::string IntText(const Value& v, int base, bool upper) {
  if (v.is_int()) {
    int64_t i = v.as_int();
    bool neg = i < 0;
    uint64_t u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    std::string d;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      d.insert(d.begin(), digits[u % static_cast<uint64_t>(base)]);
      u /= static_cast<uint64_t>(base);
    } while (u);
    return neg ? "-" + d : d;
  }
  return v.NumberText();
}

// Builds a printf format such as "%.3f" and applies it to the double. Without a precision, e/E/f/F
// use 6 digits, while g/G skip printf and use FormatDouble.
std::string FloatText(double d, char verb, int prec) {
  char fmtbuf[16];
  char buf[512];
  if (verb == 'g' || verb == 'G') {
    if (prec < 0) {
      std::string s = FormatDouble(d);
      return s;
    }
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb);
  } else {
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec < 0 ? 6 : prec, verb);
  }
  std::snprintf(buf, sizeof buf, fmtbuf, d);
  return buf;
}

// Escapes the double quote, backslash, newline, carriage return and tab by name. Other code points
// below 0x20, and 0x7F, become \xNN. Every remaining code point is re-encoded as UTF-8.
std::string GoQuote(const std::string& s) {
  std::string out = "\"";
  for (uint32_t c : DecodeUTF8(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          base::AppendRune(out, c);
        }
    }
  }
  return out + "\"";
}

// Supplies the type part of the "%!verb(type=value)" and EXTRA texts. For example, 1.5 reports
// "*big.Float" and 2 reports "*big.Int".
std::string GoTypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kString: return "string";
    case Value::Type::kNumber: return v.is_integer() ? "*big.Int" : "*big.Float";
    case Value::Type::kBool: return "ast.Boolean";
    case Value::Type::kNull: return "ast.Null";
    case Value::Type::kArray: return "*ast.Array";
    case Value::Type::kSet: return "*ast.set";
    case Value::Type::kObject: return "*ast.object";
  }
  return "?";
}

// A value that does not fit the verb yields inline text instead of an error. For example, %d
// applied to "a" gives "%!d(string=a)".
std::string FormatOne(const Value& v, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
      // Non-integer numbers that are not big print through FormatDouble, so %v of 1.5 gives "1.5".
      // Sign flags and zero padding apply only to numbers.
      if (v.is_number() && !v.is_integer() && !ValueAccess::big(v)) return Pad(WithSign(FormatDouble(v.as_double()), sp), sp, true);
      return Pad(v.is_number() ? WithSign(Plain(v), sp) : Plain(v), sp, v.is_number());
    case 's': {
      std::string s = Plain(v);
      // Precision cuts strings by code points, so %.2s of "héllo" gives "hé". Non-string values
      // are never cut.
      if (sp.prec >= 0 && v.is_string()) {
        auto cps = DecodeUTF8(s);
        if (cps.size() > static_cast<size_t>(sp.prec)) cps.resize(static_cast<size_t>(sp.prec));
        s = EncodeUTF8(cps);
      }
      return Pad(s, sp, false);
    }
    case 'q':
      if (v.is_string()) return Pad(GoQuote(v.as_string()), sp, false);
      return Pad(GoQuote(Plain(v)), sp, false);
    case 'd':
      if (v.is_number() && v.is_integer()) return Pad(WithSign(IntText(v, 10, false), sp), sp, true);
      return fmt::format("%!d({}={})", GoTypeName(v), Plain(v));
    case 'b':
    case 'o':
    case 'x':
    case 'X':
      if (v.is_number() && v.is_integer()) {
        int base = sp.verb == 'b' ? 2 : sp.verb == 'o' ? 8 : 16;
        std::string s = IntText(v, base, sp.verb == 'X');
        // '#' adds a prefix only in base 16. %b and %o get no prefix.
        if (sp.sharp && base == 16) s = (sp.verb == 'X' ? "0X" : "0x") + s;
        return Pad(WithSign(s, sp), sp, true);
      }
      if (v.is_string() && (sp.verb == 'x' || sp.verb == 'X')) {
        // As Go: the precision counts bytes; '#' adds 0x, ' ' spaces the
        // bytes apart (each with its own 0x under '#').
        std::string_view bytes = v.as_string();
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < bytes.size()) bytes = bytes.substr(0, static_cast<size_t>(sp.prec));
        std::string out;
        const char* digits = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        const char* prefix = sp.verb == 'X' ? "0X" : "0x";
        for (size_t k = 0; k < bytes.size(); ++k) {
          if (sp.space && k > 0) out.push_back(' ');
          if (sp.sharp && (sp.space || k == 0)) out += prefix;
          unsigned char c = static_cast<unsigned char>(bytes[k]);
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        }
        return Pad(out, sp, false);
      }
      return fmt::format("%!{}({}={})", sp.verb, GoTypeName(v), Plain(v));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      // Every float verb converts the value to double first, so integers format too. For example,
      // %.2f of 3 gives "3.00".
      if (v.is_number()) return Pad(WithSign(FloatText(v.as_double(), sp.verb, sp.prec), sp), sp, true);
      return fmt::format("%!{}({}={})", sp.verb, GoTypeName(v), Plain(v));
    case 't':
      if (v.is_bool()) return Pad(v.as_bool() ? "true" : "false", sp, false);
      return fmt::format("%!t({}={})", GoTypeName(v), Plain(v));
    default: return fmt::format("%!{}({}={})", sp.verb, GoTypeName(v), Plain(v));
  }
}

}  // namespace

// Scans the format once, copying plain bytes and taking arguments strictly in order; '*' widths
// and precisions also consume an argument. "%%" emits a single '%'. A format that ends before its
// verb appends "%!(NOVERB)" and stops.
std::string Sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Spec sp;
    // Flags may come in any order and may repeat. The first character that is not a flag ends the
    // loop.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // '*' always consumes the next argument, but the width is set only if that argument is an int.
    // Otherwise the width stays unset.
    if (i < f.size() && f[i] == '*') {
      if (argi < args.size() && args[argi].is_int()) sp.width = static_cast<int>(args[argi].as_int());
      ++argi;
      ++i;
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Width starts at -1, meaning absent, so the first digit builds from 0. In "%-12s" the
        // digits give width 12.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A bare '.' means precision zero, so "%.f" of 2.5 uses "%.0f".
      sp.prec = 0;
      if (i < f.size() && f[i] == '*') {
        if (argi < args.size() && args[argi].is_int()) sp.prec = static_cast<int>(args[argi].as_int());
        ++argi;
        ++i;
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          sp.prec = sp.prec * 10 + (f[i] - '0');
          ++i;
        }
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Padding is bounded so that a format cannot demand unbounded memory.
    sp.width = std::min(sp.width, 1 << 16);
    sp.prec = std::min(sp.prec, 1 << 10);
    sp.verb = f[i++];
    // A missing argument appends text such as "%!d(MISSING)". Scanning then continues, so the rest
    // of the format is still copied.
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    out += FormatOne(args[argi++], sp);
  }
  // Any unused arguments are listed after the output. For example, format "%d" with arguments 1
  // and "a" gives "1%!(EXTRA string=a)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += GoTypeName(args[k]) + "=" + Plain(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace orvik::rego::internal
