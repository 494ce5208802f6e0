// Key presses: the KeyMsg a program delivers to its model, and the decoder
// that turns terminal input bytes into keys.
//
// Models compare a key by its name, String():
//
//   if (const auto* key = msg.As<tui::KeyMsg>()) {
//     std::string k = key->String();
//     if (k == "ctrl+c" || k == "q") return tui::Quit();
//     if (k == "up" || k == "k") MoveUp();
//     if (k == " ") Toggle();          // the space bar is named " "
//   }
//
// Names: a printable character is itself ("a", "A", "é", "3"); " " is the
// space bar; "enter", "tab", "shift+tab", "backspace", "delete", "insert",
// "esc", "up", "down", "left", "right", "home", "end", "pgup", "pgdown";
// control keys are "ctrl+a" ... "ctrl+z" (plus "ctrl+@", "ctrl+\\",
// "ctrl+]", "ctrl+^", "ctrl+_"); modifiers on named keys come first, as in
// "ctrl+up", "shift+left", "alt+a", "alt+enter".
//
// Thread safety: KeyMsg is a value; a KeyDecoder is owned by one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::tui {

enum class KeyType {
  kRunes,  // a printable character, in runes
  kCtrl,   // a control key; runes holds the letter or symbol ("c" for ctrl+c)
  kSpace,
  kEnter,
  kTab,
  kShiftTab,
  kBackspace,
  kDelete,
  kInsert,
  kEscape,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
};

struct KeyMsg {
  KeyType type = KeyType::kRunes;
  std::string runes;  // UTF-8 text of a kRunes key; the symbol of a kCtrl key
  bool alt = false;
  bool ctrl = false;   // with a named key (ctrl+up); never set for kCtrl
  bool shift = false;  // with a named key (shift+left)

  // String is the key's name (see the header comment).
  std::string String() const;

  friend bool operator==(const KeyMsg&, const KeyMsg&) = default;
};

// Key builds the KeyMsg named name, the inverse of String: Key("ctrl+c"),
// Key("enter"), Key(" "), Key("é"). An unknown name of several characters
// gives a kRunes key holding the name.
KeyMsg Key(std::string_view name);

// KeyDecoder turns the bytes a terminal sends into keys. Escape sequences
// that arrive split over several reads are joined; a lone ESC cannot be
// told from the start of a sequence until more bytes come, so the caller
// calls Flush when no byte has followed for a short while. Sequences of
// keys it does not know (function keys, mouse reports) are dropped whole.
class KeyDecoder {
 public:
  // Feed adds bytes and returns the keys they complete.
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // Flush ends what is held back: a lone ESC becomes "esc", ESC and one
  // more byte become that key with alt; an incomplete sequence or
  // character is dropped.
  std::vector<KeyMsg> Flush();
  // pending reports whether bytes are held back.
  bool pending() const { return !buf_.empty(); }

 private:
  // Decode reads one key from buf_ at i and appends it to out (nothing for
  // dropped input). It returns the bytes used, or 0 when more are needed
  // and final is false.
  size_t Decode(size_t i, bool final, std::vector<KeyMsg>& out) const;
  std::string buf_;
};

}  // namespace orvik::tui
