/*
 * Converts terminal input bytes into KeyMsg values, and converts keys to and from their string
 * names. KeyDecoder::Feed appends bytes to buf_ and calls Decode repeatedly. Each Decode call
 * consumes one key's bytes, or returns 0 so a partial sequence is held for the next Feed. Flush
 * decodes with final set, which makes held bytes either resolve or be dropped. Decode sorts bytes
 * into ESC, CSI and SS3 sequences, control bytes, ASCII and UTF-8, and hands CSI parameters to
 * CsiKey. String and Key share the kNamed table, so names map in both directions.
 */
#include "lib/tui/key.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <utility>

namespace orvik::tui {

namespace {

constexpr char kEsc = '\x1b';

struct Named {
  KeyType type;
  std::string_view name;
};

// Used by String to go from type to name and by Key to go from name to type. Space is named by a
// single " ", so Key(" ") finds kSpace here before falling back to runes.
constexpr std::array<Named, 16> kNamed = {{
    {KeyType::kSpace, " "},
    {KeyType::kEnter, "enter"},
    {KeyType::kTab, "tab"},
    {KeyType::kShiftTab, "shift+tab"},
    {KeyType::kBackspace, "backspace"},
    {KeyType::kDelete, "delete"},
    {KeyType::kInsert, "insert"},
    {KeyType::kEscape, "esc"},
    {KeyType::kUp, "up"},
    {KeyType::kDown, "down"},
    {KeyType::kLeft, "left"},
    {KeyType::kRight, "right"},
    {KeyType::kHome, "home"},
    {KeyType::kEnd, "end"},
    {KeyType::kPageUp, "pgup"},
    {KeyType::kPageDown, "pgdown"},
}};

KeyMsg Of(KeyType t) {
  KeyMsg k;
  k.type = t;
  return k;
}

KeyMsg Runes(std::string_view s) {
  KeyMsg k;
  k.type = KeyType::kRunes;
  k.runes = std::string(s);
  return k;
}

KeyMsg Ctrl(char c) {
  KeyMsg k;
  k.type = KeyType::kCtrl;
  k.runes = std::string(1, c);
  return k;
}

// Utf8Length is the length a lead byte announces, or 0 for a byte that
// cannot start a character.
size_t Utf8Length(unsigned char c) {
  // Bytes 0xc0, 0xc1 and anything from 0xf5 up are excluded, as UTF-8 allows them only in overlong
  // or out-of-range forms. Continuation bytes 0x80 to 0xbf also give 0.
  if (c >= 0xc2 && c <= 0xdf) return 2;
  if (c >= 0xe0 && c <= 0xef) return 3;
  if (c >= 0xf0 && c <= 0xf4) return 4;
  return 0;
}

// CsiKey maps the parameters and final byte of a CSI sequence to a key.
bool CsiKey(std::string_view params, char final_byte, KeyMsg& out) {
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '=')) {
    return false;  // mouse reports and private replies
  }
  // Reads at most two semicolon-separated numbers; an empty or non-numeric field stays 0. For
  // example, params "1;5" gives p = {1, 5}, and "" gives p[0] = 0.
  int p[2] = {0, 0};
  int count = 0;
  size_t start = 0;
  while (start <= params.size() && count < 2) {
    size_t semi = params.find(';', start);
    std::string_view part = params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    int v = 0;
    if (!part.empty()) std::from_chars(part.data(), part.data() + part.size(), v);
    p[count++] = v;
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  KeyType t;
  switch (final_byte) {
    case 'A': t = KeyType::kUp; break;
    case 'B': t = KeyType::kDown; break;
    case 'C': t = KeyType::kRight; break;
    case 'D': t = KeyType::kLeft; break;
    case 'H': t = KeyType::kHome; break;
    case 'F': t = KeyType::kEnd; break;
    case 'Z': t = KeyType::kShiftTab; break;
    case '~':
      switch (p[0]) {
        case 1: case 7: t = KeyType::kHome; break;
        case 2: t = KeyType::kInsert; break;
        case 3: t = KeyType::kDelete; break;
        case 4: case 8: t = KeyType::kEnd; break;
        case 5: t = KeyType::kPageUp; break;
        case 6: t = KeyType::kPageDown; break;
        default: return false;  // function keys, paste brackets
      }
      break;
    default:
      return false;
  }
  out = Of(t);
  // The second field is 1 plus a bit mask: shift is 1, alt is 2, ctrl is 4. For example, "1;5A"
  // gives mods 4, which is ctrl+up, and "1;2D" gives mods 1, which is shift+left. Shift+tab
  // ignores the field.
  if (p[1] > 1 && t != KeyType::kShiftTab) {
    int mods = p[1] - 1;
    out.shift = (mods & 1) != 0;
    out.alt = (mods & 2) != 0;
    out.ctrl = (mods & 4) != 0;
  }
  return true;
}

}  // namespace

std::string KeyMsg::String() const {
  std::string name;
  // A kCtrl key is named "ctrl+", then "alt+" if set, then its symbol; its own ctrl and shift
  // flags are not printed.
  if (type == KeyType::kCtrl) {
    name = "ctrl+";
    if (alt) name += "alt+";
    return name + runes;
  }
  if (ctrl) name += "ctrl+";
  if (alt) name += "alt+";
  if (shift) name += "shift+";
  if (type == KeyType::kRunes) return name + runes;
  for (const Named& n : kNamed) {
    if (n.type == type) return name + std::string(n.name);
  }
  return name;
}

KeyMsg Key(std::string_view name) {
  bool ctrl = false, alt = false, shift = false;
  // Each pass first tries the whole remaining name against kNamed, then strips one modifier prefix
  // and retries. For example, "ctrl+alt+x" strips "ctrl+" and then "alt+", and ends as runes "x".
  while (true) {
    for (const Named& n : kNamed) {
      if (n.name == name) {
        KeyMsg k = Of(n.type);
        k.ctrl = ctrl;
        k.alt = alt;
        k.shift = shift;
        return k;
      }
    }
    auto strip = [&](std::string_view prefix, bool& flag) {
      // The strict comparison leaves at least one character after the prefix. So a name that is
      // only "ctrl+" is kept whole as runes rather than becoming empty.
      if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
        flag = true;
        name.remove_prefix(prefix.size());
        return true;
      }
      return false;
    };
    if (strip("ctrl+", ctrl) || strip("alt+", alt) || strip("shift+", shift)) continue;
    break;
  }
  KeyMsg k = Runes(name);
  // An unnamed key with ctrl becomes a kCtrl key whose symbol is the rest of the name, matching
  // what Decode produces for control bytes. Shift is dropped there because String does not print
  // it for kCtrl.
  if (ctrl) {
    k.type = KeyType::kCtrl;
  } else {
    k.shift = shift;
  }
  k.alt = alt;
  return k;
}

size_t KeyDecoder::Decode(size_t i, bool final, std::vector<KeyMsg>& out) const {
  const size_t n = buf_.size();
  unsigned char c = static_cast<unsigned char>(buf_[i]);
  if (c == kEsc) {
    // A trailing ESC may be the start of a sequence, so it is held unless final is set.
    if (i + 1 >= n) {
      if (!final) return 0;
      out.push_back(Of(KeyType::kEscape));
      return 1;
    }
    char c2 = buf_[i + 1];
    if (c2 == '[') {
      size_t j = i + 2;
      while (j < n && static_cast<unsigned char>(buf_[j]) >= 0x20 && static_cast<unsigned char>(buf_[j]) <= 0x3f) ++j;
      if (j >= n) {
        // Sequences are short; a long unfinished one is garbage, not a slow sender.
        if (!final && n - i < 64) return 0;
        // Once the held bytes reach 64, or on Flush, the unfinished sequence is consumed. A bare
        // "ESC [" becomes alt+[, and a longer one emits nothing.
        if (j == i + 2) {
          KeyMsg k = Runes("[");
          k.alt = true;
          out.push_back(k);
        }
        return j - i;
      }
      unsigned char f = static_cast<unsigned char>(buf_[j]);
      if (f < 0x40 || f > 0x7e) return j - i;  // malformed: drop up to the odd byte
      KeyMsg k;
      // A sequence CsiKey does not know is still consumed whole. For example, ESC [ 1 5 ~ uses 5
      // bytes and emits no key, because 15 is not in the '~' table.
      if (CsiKey(std::string_view(buf_).substr(i + 2, j - i - 2), static_cast<char>(f), k)) out.push_back(k);
      return j + 1 - i;
    }
    if (c2 == 'O') {
      if (i + 2 >= n) {
        if (!final) return 0;
        KeyMsg k = Runes("O");
        k.alt = true;
        out.push_back(k);
        return 2;
      }
      KeyMsg k;
      // In the SS3 form the third byte is read as a final byte with no parameters. ESC O Z emits
      // nothing, and unknown finals such as 'P' use 3 bytes silently.
      if (CsiKey("", buf_[i + 2], k) && buf_[i + 2] != 'Z') out.push_back(k);
      return 3;
    }
    // Only the first ESC is consumed here; the second is decoded by the next call, so two ESC
    // bytes give two esc keys.
    if (c2 == kEsc) {
      out.push_back(Of(KeyType::kEscape));
      return 1;
    }
    // Any other byte after ESC is decoded on its own and its keys get alt, so ESC a uses 2 bytes
    // and gives alt+a. If that inner key needs more bytes, the ESC waits along with it.
    std::vector<KeyMsg> inner;
    size_t used = Decode(i + 1, final, inner);
    if (used == 0) return 0;
    for (KeyMsg& k : inner) {
      k.alt = true;
      out.push_back(std::move(k));
    }
    return 1 + used;
  }
  if (c == '\r' || c == '\n') {
    out.push_back(Of(KeyType::kEnter));
    return 1;
  }
  if (c == '\t') {
    out.push_back(Of(KeyType::kTab));
    return 1;
  }
  if (c == 0x7f || c == 0x08) {
    out.push_back(Of(KeyType::kBackspace));
    return 1;
  }
  if (c == ' ') {
    out.push_back(Of(KeyType::kSpace));
    return 1;
  }
  if (c == 0) {
    out.push_back(Ctrl('@'));
    return 1;
  }
  if (c < 0x1b) {
    // Bytes 1 to 26 map to letters. For example, 0x03 gives 'a' + 2 = 'c', which is ctrl+c. Tab,
    // LF, CR and 0x08 were already taken above.
    out.push_back(Ctrl(static_cast<char>('a' + c - 1)));
    return 1;
  }
  if (c < 0x20) {
    static constexpr char kSymbols[] = {'\\', ']', '^', '_'};
    // Bytes 0x1c to 0x1f index the four symbols by offset; for example, 0x1d gives index 1, which
    // is ']'.
    out.push_back(Ctrl(kSymbols[c - 0x1c]));
    return 1;
  }
  if (c < 0x80) {
    out.push_back(Runes(std::string_view(buf_).substr(i, 1)));
    return 1;
  }
  size_t len = Utf8Length(c);
  if (len == 0) return 1;  // a stray continuation or invalid byte
  // When the lead byte announces more bytes than are buffered, Decode waits for them; on Flush
  // only the lead byte is dropped.
  if (i + len > n) return final ? 1 : 0;
  utf8proc_int32_t cp = 0;
  auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(buf_.data() + i),
                              static_cast<utf8proc_ssize_t>(len), &cp);
  // If utf8proc does not accept exactly len bytes, only the lead byte is dropped, and decoding
  // resumes at the next byte.
  if (got != static_cast<utf8proc_ssize_t>(len)) return 1;
  out.push_back(Runes(std::string_view(buf_).substr(i, len)));
  return len;
}

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> out;
  size_t i = 0;
  // Stops at the first Decode that returns 0; the bytes from i onward stay in buf_ for the next
  // Feed.
  while (i < buf_.size()) {
    size_t used = Decode(i, false, out);
    if (used == 0) break;
    i += used;
  }
  buf_.erase(0, i);
  return out;
}

std::vector<KeyMsg> KeyDecoder::Flush() {
  std::vector<KeyMsg> out;
  size_t i = 0;
  while (i < buf_.size()) i += Decode(i, true, out);
  buf_.clear();
  return out;
}

}  // namespace orvik::tui
