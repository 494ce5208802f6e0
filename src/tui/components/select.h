// Numbered single-choice prompt.
//
// `SelectModel` is a model of the lib/tui program loop; `RunSelectIndex`
// runs it inline on the terminal and returns the index chosen. "up"/"k"
// and "down"/"j" move the cursor (no wrap-around), "1" to "9" jump to that
// option without choosing it, "enter" chooses the option under the cursor,
// "q" and "ctrl+c" cancel. The last frame, a one-line summary, stays on
// the terminal.
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/tui/program.h"

namespace orvik::tui::components {

class SelectModel : public Model {
 public:
  SelectModel(std::string message, std::vector<std::string> options)
      : message_(std::move(message)), options_(std::move(options)) {}

  Cmd Init() override { return {}; }
  // Update changes the model on key messages only; "enter", "q" and
  // "ctrl+c" set `answered` and return Quit. Keys after the answer change
  // nothing.
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  // Selected is the option under the cursor, or -1 once cancelled.
  int Selected() const { return selected_; }
  // SelectedOption is the option at Selected, or "" when there is none.
  std::string SelectedOption() const;
  bool Answered() const { return answered_; }
  const std::string& Message() const { return message_; }
  const std::vector<std::string>& Options() const { return options_; }

 private:
  std::string message_;
  std::vector<std::string> options_;
  int selected_ = 0;
  bool answered_ = false;
};

// NewSelect returns a prompt with the cursor on the first option.
SelectModel NewSelect(std::string message, std::vector<std::string> options);

// RunSelectIndex asks message on the terminal and returns the index of the
// option chosen, or -1 when the user cancelled. A program that cannot run
// returns its error unchanged. Callers pass at least one option. Frames go
// where options say (standard error by default).
base::Result<int> RunSelectIndex(std::string message, std::vector<std::string> options,
                                 ProgramOptions program_options = {});

}  // namespace orvik::tui::components
