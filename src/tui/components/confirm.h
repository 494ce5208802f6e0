// Yes/no confirmation prompt.
//
// `ConfirmModel` is a model of the lib/tui program loop; `RunConfirm` runs
// it inline on the terminal and returns the answer. The prompt starts with
// "No" under the cursor; "y"/"Y" accept and "n"/"N", "q" and "ctrl+c"
// decline wherever the cursor is; "enter" and the space bar take the
// answer under the cursor; "left"/"h" and "right"/"l" move it. The last
// frame, a one-line summary of the answer, stays on the terminal.
#pragma once

#include <string>

#include "lib/base/result.h"
#include "lib/tui/program.h"

namespace orvik::tui::components {

class ConfirmModel : public Model {
 public:
  // ConfirmModel asks message with "No" (1) under the cursor; selected 0
  // puts "Yes" there.
  explicit ConfirmModel(std::string message, int selected = 1)
      : message_(std::move(message)), selected_(selected) {}

  Cmd Init() override { return {}; }
  // Update changes the model on key messages only; an answering key sets
  // `answered` and returns Quit. Keys after the answer change nothing.
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  bool Confirmed() const { return confirmed_; }
  bool Answered() const { return answered_; }
  int Selected() const { return selected_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  bool confirmed_ = false;
  bool answered_ = false;
  int selected_ = 1;  // 0 "Yes", 1 "No"
};

// RunConfirm asks message on the terminal and returns whether the user
// accepted. A decline, "q" and "ctrl+c" are false without an error; a
// program that cannot run returns its error unchanged. Frames go where
// options say (standard error by default).
base::Result<bool> RunConfirm(std::string message, ProgramOptions options = {});

}  // namespace orvik::tui::components
