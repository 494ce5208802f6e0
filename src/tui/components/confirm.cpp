/*
 * Drives and draws the yes/no prompt: Update maps key strings to an answer and returns Quit, View
 * draws either the two buttons or a one-line summary depending on answered_, and RunConfirm runs
 * the model through the program loop and reads the answer from the model it returns.
 */
#include "src/tui/components/confirm.h"

#include <memory>

#include "lib/tui/key.h"
#include "src/tui/styles/styles.h"

namespace orvik::tui::components {

namespace {

// The button under the cursor stands out; the other keeps the same size
// on a dark surface, so moving the cursor does not shift the line.
constexpr Style kActiveButton = Style().Bold().Foreground("#FFFFFF").Background(styles::ColorPrimary).Padding(0, 1);
constexpr Style kInactiveButton = Style().Foreground(styles::ColorText).Background(styles::ColorSurface).Padding(0, 1);

}  // namespace

Cmd ConfirmModel::Update(const Msg& msg) {
  const auto* key = msg.As<KeyMsg>();
  // Once answered, every later message is ignored, which keeps the answer and the summary frame
  // fixed after Quit.
  if (!key || answered_) return {};
  std::string k = key->String();
  if (k == "y" || k == "Y") {
    confirmed_ = true;
    answered_ = true;
    return Quit();
  }
  if (k == "n" || k == "N" || k == "q" || k == "ctrl+c") {
    confirmed_ = false;
    answered_ = true;
    return Quit();
  }
  // The cursor decides here: with the default selected_ of 1, enter gives confirmed_ false.
  if (k == "enter" || k == " ") {
    confirmed_ = selected_ == 0;
    answered_ = true;
    return Quit();
  }
  // The cursor is set, not stepped, so "left" while on Yes stays at 0 and "right" while on No
  // stays at 1.
  if (k == "left" || k == "h") selected_ = 0;
  if (k == "right" || k == "l") selected_ = 1;
  return {};
}

std::string ConfirmModel::View() const {
  // The answered states are checked first so the summary replaces the buttons in the last frame.
  if (answered_ && confirmed_) {
    return styles::StatusIcon("success") + " " + message_ + " " + styles::SuccessStyle.Render("Yes") + "\n";
  }
  if (answered_) {
    return styles::StatusIcon("info") + " " + message_ + " " + styles::FaintStyle.Render("No") + "\n";
  }
  std::string yes = (selected_ == 0 ? kActiveButton : kInactiveButton).Render("Yes");
  std::string no = (selected_ == 1 ? kActiveButton : kInactiveButton).Render("No");
  return styles::InfoStyle.Render("? ") + message_ + " " + yes + " " + no + styles::FaintStyle.Render(" (y/n)") + "\n";
}

base::Result<bool> RunConfirm(std::string message, ProgramOptions options) {
  auto final_model = Run(std::make_unique<ConfirmModel>(std::move(message)), std::move(options));
  if (!final_model) return final_model.error();
  // Run hands back the final model as a base pointer; the cast checks that it is still a
  // ConfirmModel before its answer is read.
  const auto* m = dynamic_cast<const ConfirmModel*>(final_model->get());
  if (!m) return base::New("unexpected model type");
  return m->Confirmed();
}

}  // namespace orvik::tui::components
