/*
 * Implements the numbered choice prompt as a model for the program loop. Update moves the cursor
 * and records the answer from key messages. View draws either the open list or a one-line summary.
 * RunSelectIndex runs a new model and reads Selected back from the final one. A cancel is stored
 * as a cursor of -1, which is why SelectedOption and View check the range.
 */
#include "src/tui/components/select.h"

#include <fmt/core.h>

#include <memory>

#include "lib/tui/key.h"
#include "src/tui/styles/styles.h"

namespace orvik::tui::components {

namespace {
constexpr Style kCurrentOption = Style().Bold().Foreground(styles::ColorPrimary);
constexpr Style kOtherOption = Style().Foreground(styles::ColorText);
}  // namespace

Cmd SelectModel::Update(const Msg& msg) {
  const auto* key = msg.As<KeyMsg>();
  // Other message kinds, and any key after the answer, leave the model unchanged and return an
  // empty command.
  if (!key || answered_) return {};
  std::string k = key->String();
  int count = static_cast<int>(options_.size());
  if (k == "up" || k == "k") {
    if (selected_ > 0) --selected_;
  } else if (k == "down" || k == "j") {
    if (selected_ < count - 1) ++selected_;
  } else if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    // '1' maps to index 0. A digit past the last option, such as '5' with three options, is
    // ignored, and '0' never reaches this branch.
    int index = k[0] - '1';
    if (index < count) selected_ = index;
  } else if (k == "enter") {
    answered_ = true;
    return Quit();
  } else if (k == "q" || k == "ctrl+c") {
    selected_ = -1;
    answered_ = true;
    return Quit();
  }
  return {};
}

std::string SelectModel::SelectedOption() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(options_.size())) return "";
  return options_[static_cast<size_t>(selected_)];
}

std::string SelectModel::View() const {
  if (answered_) {
    if (selected_ < 0 || selected_ >= static_cast<int>(options_.size())) {
      return styles::StatusIcon("info") + " " + message_ + " " + styles::FaintStyle.Render("canceled") + "\n";
    }
    return styles::StatusIcon("success") + " " + message_ + " " + styles::PrimaryBadgeStyle.Render(SelectedOption()) +
           "\n";
  }
  std::string out = styles::InfoStyle.Render("? ") + message_ + "\n";
  for (size_t i = 0; i < options_.size(); ++i) {
    bool current = static_cast<int>(i) == selected_;
    out += current ? styles::PrimaryStyle.Render("▸ ") : "  ";
    // Options from the tenth on get three blanks in place of 'n. ', which keeps their text aligned
    // with the numbered rows.
    out += i < 9 ? styles::FaintStyle.Render(fmt::format("{}. ", i + 1)) : "   ";
    out += (current ? kCurrentOption : kOtherOption).Render(options_[i]);
    out += "\n";
  }
  // The blank line is outside the faint text so that it carries no blanks.
  out += "\n" + styles::FaintStyle.Render("  ↑/↓ move • 1-9 jump • enter select • q cancel");
  return out;
}

SelectModel NewSelect(std::string message, std::vector<std::string> options) {
  return SelectModel(std::move(message), std::move(options));
}

base::Result<int> RunSelectIndex(std::string message, std::vector<std::string> options,
                                 ProgramOptions program_options) {
  auto model = std::make_unique<SelectModel>(NewSelect(std::move(message), std::move(options)));
  auto final_model = Run(std::move(model), std::move(program_options));
  if (!final_model) return final_model.error();
  // Run returns the model it finished with as a base pointer. The cast recovers the SelectModel so
  // its answer can be read.
  const auto* m = dynamic_cast<const SelectModel*>(final_model->get());
  if (!m) return base::New("unexpected model type");
  return m->Selected();
}

}  // namespace orvik::tui::components
