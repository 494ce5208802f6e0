// TextInput: a one-line text field inside a model, for name and token
// prompts.
//
//   class NamePrompt : public tui::Model {
//    public:
//     NamePrompt() { input_.placeholder = "my-laptop"; input_.Focus(); }
//     tui::Cmd Init() override { return {}; }
//     tui::Cmd Update(const tui::Msg& msg) override {
//       if (const auto* k = msg.As<tui::KeyMsg>()) {
//         if (k->String() == "enter") return tui::Quit();
//         if (k->String() == "ctrl+c" || k->String() == "esc") { aborted = true; return tui::Quit(); }
//       }
//       return input_.Update(msg);
//     }
//     std::string View() const override { return "Device Name\n" + input_.View() + "\n"; }
//     tui::TextInput input_;
//     bool aborted = false;
//   };
//
// Editing keys: characters and the space bar insert at the cursor;
// "backspace", "delete" (or "ctrl+d"); "left"/"ctrl+b", "right"/"ctrl+f",
// "home"/"ctrl+a", "end"/"ctrl+e"; "ctrl+u" deletes to the start,
// "ctrl+k" to the end, "ctrl+w" and "alt+backspace" the word before the
// cursor. Enter, escape and ctrl+c are left to the model. A field that is
// not focused ignores keys.
//
// Thread safety: a value, used on the program's loop.
#pragma once

#include <string>
#include <vector>

#include "lib/tui/message.h"
#include "lib/tui/style.h"

namespace orvik::tui {

enum class EchoMode {
  kNormal,    // the text as typed
  kPassword,  // one mask character per character
  kNone,      // nothing, not even the length
};

class TextInput {
 public:
  std::string prompt = "> ";
  std::string placeholder;
  EchoMode echo = EchoMode::kNormal;
  std::string mask = "•";
  int char_limit = 0;  // characters; 0 for no limit
  Style prompt_style;
  Style text_style;
  Style placeholder_style = Style().Faint();
  Style cursor_style = Style().Reverse();

  // Value is the text typed so far.
  std::string Value() const;
  // SetValue replaces the text (cut to char_limit) and puts the cursor at
  // its end.
  void SetValue(std::string_view text);
  // Cursor is the cursor's position in characters.
  int Cursor() const { return cursor_; }
  void SetCursor(int position);

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Update edits the text on key messages when focused; it never returns a
  // command.
  Cmd Update(const Msg& msg);
  // View is the prompt and the text with the cursor (when focused), or the
  // placeholder when the text is empty.
  std::string View() const;

 private:
  void Insert(std::string_view text);
  std::vector<std::string> chars_;  // one UTF-8 character each
  int cursor_ = 0;
  bool focused_ = false;
};

}  // namespace orvik::tui
