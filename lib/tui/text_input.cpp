/*
 * Keeps the field's text as a vector of UTF-8 characters, so the cursor, the limit and every edit
 * count characters, not bytes. Insert and SetValue pass text through Chars. Update maps the key
 * names of KeyMsg to edits of chars_ and cursor_. View splits the text around the cursor and
 * renders each part with its own Style.
 */
#include "lib/tui/text_input.h"

#include <algorithm>

#include "lib/tui/key.h"

namespace orvik::tui {

namespace {

// Chars splits UTF-8 text into characters, dropping control characters.
std::vector<std::string> Chars(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; a continuation or
    // invalid byte stands alone, and a sequence cut off at the end is shortened to what remains,
    // e.g. "é" (0xC3 0xA9) is one character of 2 bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) len = text.size() - i;
    // Only the first byte is tested, so tabs, newlines and DEL are dropped while multi-byte
    // characters are kept.
    if (c >= 0x20 && c != 0x7f) out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Only the ASCII blank separates words for ctrl+w.
bool IsSpace(const std::string& ch) { return ch == " "; }

}  // namespace

std::string TextInput::Value() const {
  std::string out;
  for (const std::string& c : chars_) out += c;
  return out;
}

void TextInput::SetValue(std::string_view text) {
  chars_ = Chars(text);
  // The limit counts characters; 0 or less means no limit.
  if (char_limit > 0 && static_cast<int>(chars_.size()) > char_limit) chars_.resize(static_cast<size_t>(char_limit));
  cursor_ = static_cast<int>(chars_.size());
}

void TextInput::SetCursor(int position) { cursor_ = std::clamp(position, 0, static_cast<int>(chars_.size())); }

void TextInput::Insert(std::string_view text) {
  for (std::string& c : Chars(text)) {
    // Characters past the limit are dropped, while those already in the field stay.
    if (char_limit > 0 && static_cast<int>(chars_.size()) >= char_limit) return;
    chars_.insert(chars_.begin() + cursor_, std::move(c));
    ++cursor_;
  }
}

Cmd TextInput::Update(const Msg& msg) {
  const auto* key = msg.As<KeyMsg>();
  if (!key || !focused_) return {};
  // size is taken before any edit, and each branch uses it only before changing chars_.
  const int size = static_cast<int>(chars_.size());
  auto erase = [&](int from, int to) {
    chars_.erase(chars_.begin() + from, chars_.begin() + to);
    cursor_ = from;
  };
  // With alt held, runes fall through to their key name, such as "alt+b", which matches no branch
  // and is ignored.
  if (key->type == KeyType::kRunes && !key->alt) {
    Insert(key->runes);
    return {};
  }
  if (key->type == KeyType::kSpace && !key->alt) {
    Insert(" ");
    return {};
  }
  std::string k = key->String();
  if (k == "backspace") {
    if (cursor_ > 0) erase(cursor_ - 1, cursor_);
  } else if (k == "delete" || k == "ctrl+d") {
    if (cursor_ < size) chars_.erase(chars_.begin() + cursor_);
  } else if (k == "left" || k == "ctrl+b") {
    SetCursor(cursor_ - 1);
  } else if (k == "right" || k == "ctrl+f") {
    SetCursor(cursor_ + 1);
  } else if (k == "home" || k == "ctrl+a") {
    cursor_ = 0;
  } else if (k == "end" || k == "ctrl+e") {
    cursor_ = size;
  } else if (k == "ctrl+u") {
    erase(0, cursor_);
  } else if (k == "ctrl+k") {
    // The cursor stays where it was, which is now the end.
    chars_.resize(static_cast<size_t>(cursor_));
  } else if (k == "ctrl+w" || k == "alt+backspace") {
    // Skips back over blanks, then over the word before them: for "hello big  " with the cursor at
    // 11, from goes to 9, then to 6, and "big  " is erased.
    int from = cursor_;
    while (from > 0 && IsSpace(chars_[static_cast<size_t>(from - 1)])) --from;
    while (from > 0 && !IsSpace(chars_[static_cast<size_t>(from - 1)])) --from;
    erase(from, cursor_);
  }
  return {};
}

std::string TextInput::View() const {
  std::string out = prompt_style.Render(prompt);
  if (chars_.empty() && !placeholder.empty()) {
    std::vector<std::string> ph = Chars(placeholder);
    // Without focus the whole placeholder shows; with focus its first character becomes the cursor
    // cell.
    if (!focused_) return out + placeholder_style.Render(placeholder);
    std::string rest;
    for (size_t i = 1; i < ph.size(); ++i) rest += ph[i];
    return out + cursor_style.Render(ph[0]) + placeholder_style.Render(rest);
  }
  auto shown = [&](size_t i) -> std::string {
    switch (echo) {
      case EchoMode::kNormal: return chars_[i];
      case EchoMode::kPassword: return mask;
      case EchoMode::kNone: return "";
    }
    return "";
  };
  std::string before, at, after;
  for (size_t i = 0; i < chars_.size(); ++i) {
    // Each character goes into one of three runs by comparing its index with the cursor; at stays
    // empty when the cursor is past the last character.
    if (static_cast<int>(i) < cursor_) {
      before += shown(i);
    } else if (static_cast<int>(i) == cursor_) {
      at = shown(i);
    } else {
      after += shown(i);
    }
  }
  out += text_style.Render(before);
  if (focused_) {
    // At the end of the text, or with nothing echoed, the cursor is a blank cell.
    out += cursor_style.Render(at.empty() ? " " : at);
  } else {
    // Without focus, the character under the cursor is drawn like the rest.
    out += text_style.Render(at);
  }
  out += text_style.Render(after);
  return out;
}

}  // namespace orvik::tui
