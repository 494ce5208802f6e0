/*
 * Builds and draws line diffs: NewDiff walks both texts once and turns them into typed lines, Diff
 * draws those lines as a full, compact or counts view, and ConfigDiff and MultiConfigDiff wrap one
 * or several labelled diffs for agent configurations and add their counts together.
 */
#include "src/tui/components/diff.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "lib/tui/text_width.h"
#include "src/tui/styles/styles.h"

namespace orvik::tui::components {

namespace {

// Context and unchanged lines share the blank marker and differ only in style.
const char* Marker(DiffLineType t) {
  switch (t) {
    case DiffLineAdded: return "+";
    case DiffLineRemoved: return "-";
    default: return " ";
  }
}

const Style& StyleOf(const DiffStyles& s, DiffLineType t) {
  switch (t) {
    case DiffLineAdded: return s.Added;
    case DiffLineRemoved: return s.Removed;
    case DiffLineContext: return s.Context;
    default: return s.Unchanged;
  }
}

// The views point into the caller's text, so they are only valid while that text lives; emit
// copies each line into a string.
std::vector<std::string_view> Lines(std::string_view text) { return SplitLines(text); }

}  // namespace

DiffStyles DefaultDiffStyles() {
  DiffStyles s;
  s.Added = Style().Foreground("#10B981").Background("#064E3B");
  s.Removed = Style().Foreground("#EF4444").Background("#7F1D1D");
  s.Unchanged = Style().Foreground(styles::ColorMuted);
  s.Context = Style().Foreground(styles::ColorDim);
  // The gutter is four columns wide and right-aligned, so numbers up to 9999 line up.
  s.LineNumber = Style().Foreground(styles::ColorDim).Width(4).Align(Alignment::kRight);
  s.Header = Style().Bold().Foreground(styles::ColorPrimary);
  s.Border = Style().Border(RoundedBorder()).BorderForeground(styles::ColorBorder).Padding(0, 1);
  return s;
}

Diff NewDiff(std::string_view old_text, std::string_view new_text, std::string old_label, std::string new_label) {
  std::vector<std::string_view> old_lines = Lines(old_text);
  std::vector<std::string_view> new_lines = Lines(new_text);
  // The sets only answer whether a line occurs anywhere in the other text; repeated lines collapse
  // into one entry.
  std::unordered_set<std::string_view> old_set(old_lines.begin(), old_lines.end());
  std::unordered_set<std::string_view> new_set(new_lines.begin(), new_lines.end());

  Diff d;
  d.OldLabel = std::move(old_label);
  d.NewLabel = std::move(new_label);
  d.Width = 80;
  d.Lines.reserve(old_lines.size() + new_lines.size());
  size_t i = 0, j = 0;
  // The number is the new-text cursor plus one at emit time, so a removed line carries the number
  // of the new line it stands before.
  auto emit = [&](DiffLineType t, std::string_view content) {
    d.Lines.push_back(DiffLine{t, std::string(content), static_cast<int>(j) + 1});
  };
  // Every pass moves at least one cursor forward, because the last branch runs only while some
  // line is left, so the loop ends.
  while (i < old_lines.size() || j < new_lines.size()) {
    bool old_in = i < old_lines.size();
    bool new_in = j < new_lines.size();
    if (old_in && new_in && old_lines[i] == new_lines[j]) {
      emit(DiffLineUnchanged, old_lines[i]);
      ++i;
      ++j;
    } else if (old_in && !new_set.contains(old_lines[i])) {
      emit(DiffLineRemoved, old_lines[i]);
      ++i;
    } else if (new_in && !old_set.contains(new_lines[j])) {
      emit(DiffLineAdded, new_lines[j]);
      ++j;
    } else {
      if (old_in) {
        emit(DiffLineRemoved, old_lines[i]);
        ++i;
      }
      if (new_in) {
        emit(DiffLineAdded, new_lines[j]);
        ++j;
      }
    }
  }
  return d;
}

std::string Diff::Render() const {
  DiffStyles s = DefaultDiffStyles();
  std::string out;
  // The header and rule are drawn only when a label is set; if just one label is set, the other
  // shows as a bare "---" or "+++".
  if (!OldLabel.empty() || !NewLabel.empty()) {
    out += s.Header.Render("--- " + OldLabel) + "\n";
    out += s.Header.Render("+++ " + NewLabel) + "\n";
    out += styles::Divider(Width) + "\n";
  }
  for (const DiffLine& line : Lines) {
    std::string num = std::to_string(line.LineNum);
    // Wrapping a long number inside the four columns would break the line
    // in two; the gutter grows for it instead.
    Style gutter = num.size() > 4 ? s.LineNumber.Width(static_cast<int>(num.size())) : s.LineNumber;
    out += gutter.Render(num) + " " +
           StyleOf(s, line.Type).Render(std::string(Marker(line.Type)) + " " + line.Content) + "\n";
  }
  return out;
}

std::string Diff::RenderCompact() const {
  // With no changes, the faint notice is returned without a line end, unlike the listed lines.
  if (!HasChanges()) return styles::FaintStyle.Render("No changes");
  DiffStyles s = DefaultDiffStyles();
  std::string out;
  for (const DiffLine& line : Lines) {
    if (line.Type == DiffLineAdded) out += s.Added.Render("+ " + line.Content) + "\n";
    if (line.Type == DiffLineRemoved) out += s.Removed.Render("- " + line.Content) + "\n";
  }
  return out;
}

std::string Diff::RenderStats() const {
  DiffStats st = Stats();
  return styles::SuccessStyle.Render("+" + std::to_string(st.added)) + " " +
         styles::ErrorStyle.Render("-" + std::to_string(st.removed)) + " " +
         styles::FaintStyle.Render("~" + std::to_string(st.unchanged));
}

// Context lines are never counted, so the three counts can add up to less than the number of
// lines.
DiffStats Diff::Stats() const {
  DiffStats st;
  for (const DiffLine& line : Lines) {
    if (line.Type == DiffLineAdded) ++st.added;
    if (line.Type == DiffLineRemoved) ++st.removed;
    if (line.Type == DiffLineUnchanged) ++st.unchanged;
  }
  return st;
}

bool Diff::HasChanges() const {
  return std::any_of(Lines.begin(), Lines.end(),
                     [](const DiffLine& l) { return l.Type == DiffLineAdded || l.Type == DiffLineRemoved; });
}

std::string ConfigDiff::Render() const {
  return styles::SubtitleStyle.Render("Changes to " + ClientName + " configuration:") + "\n\n" + Diff.RenderStats() +
         "\n\n" + Diff.Render();
}

std::string ConfigDiff::RenderBox() const { return styles::BoxStyle.Render(Render()); }

ConfigDiff NewConfigDiff(std::string client_name, std::string old_config, std::string new_config) {
  ConfigDiff c;
  // The diff is built before the texts are moved into the struct; it holds its own copies of the
  // lines, so moving the texts afterwards is safe.
  c.Diff = NewDiff(old_config, new_config, "current", "proposed");
  c.ClientName = std::move(client_name);
  c.OldConfig = std::move(old_config);
  c.NewConfig = std::move(new_config);
  return c;
}

void MultiConfigDiff::Add(std::string client_name, std::string old_config, std::string new_config) {
  Diffs.push_back(NewConfigDiff(std::move(client_name), std::move(old_config), std::move(new_config)));
}

std::string MultiConfigDiff::Render() const {
  std::string out;
  for (size_t i = 0; i < Diffs.size(); ++i) {
    // The divider goes between entries only, not before the first one.
    if (i > 0) out += "\n" + styles::Divider(60) + "\n\n";
    out += Diffs[i].Render();
  }
  return out;
}

bool MultiConfigDiff::HasChanges() const {
  return std::any_of(Diffs.begin(), Diffs.end(), [](const ConfigDiff& c) { return c.Diff.HasChanges(); });
}

// Sums every entry's counts; an empty list gives all zeros.
DiffStats MultiConfigDiff::TotalStats() const {
  DiffStats total;
  for (const ConfigDiff& c : Diffs) {
    DiffStats st = c.Diff.Stats();
    total.added += st.added;
    total.removed += st.removed;
    total.unchanged += st.unchanged;
  }
  return total;
}

MultiConfigDiff NewMultiConfigDiff() { return MultiConfigDiff{}; }

}  // namespace orvik::tui::components
