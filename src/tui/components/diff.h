// Line diff of two texts, drawn for the terminal.
//
// `NewDiff` compares two texts line by line in one forward pass (not a
// longest-common-subsequence diff: a moved line shows as removed at its old
// place and added at its new one) and `Diff` draws the result: a full view
// with a header, line numbers and markers, a compact view of the changed
// lines, and one-line counts. `ConfigDiff` is one agent's configuration
// before and after a change; `MultiConfigDiff` a list of them.
//
//   components::MultiConfigDiff preview = components::NewMultiConfigDiff();
//   preview.Add("Orvik Config", "{}", yaml);
//   std::string box = styles::BoxStyle.Render(preview.Diffs[0].Diff.RenderCompact());
//
// Nothing here fails or prints; every view is returned as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/tui/style.h"

namespace orvik::tui::components {

enum DiffLineType {
  DiffLineUnchanged = 0,  // in both texts at this point; marker " "
  DiffLineAdded = 1,      // only in the new text; marker "+"
  DiffLineRemoved = 2,    // only in the old text; marker "-"
  DiffLineContext = 3,    // never produced by the comparison; drawn dimmed; marker " "
};

struct DiffLine {
  DiffLineType Type = DiffLineUnchanged;
  std::string Content;  // the line without its line end
  // LineNum is one more than the new text's cursor when the line was
  // emitted: removed lines carry the number of the new line they stand
  // before.
  int LineNum = 0;
};

// DiffStats are the counts of Stats; context lines count nowhere.
struct DiffStats {
  int added = 0;
  int removed = 0;
  int unchanged = 0;
  friend bool operator==(const DiffStats&, const DiffStats&) = default;
};

struct DiffStyles {
  Style Added;       // added lines
  Style Removed;     // removed lines
  Style Unchanged;   // unchanged lines
  Style Context;     // context lines
  Style LineNumber;  // the line-number gutter of the full view
  Style Header;      // the two header lines of the full view
  Style Border;      // a frame for callers that want one
};

// DefaultDiffStyles builds the diff view's styles afresh.
DiffStyles DefaultDiffStyles();

struct Diff {
  std::vector<DiffLine> Lines;
  std::string OldLabel;
  std::string NewLabel;
  int Width = 80;  // of the rule under the header

  // Render is the full view: "--- OldLabel", "+++ NewLabel" and a rule
  // when a label is set, then every line with its number, marker and
  // content. A number wider than the four-column gutter widens the gutter
  // of its line.
  std::string Render() const;
  // RenderCompact lists the added and removed lines as "+ " / "- " and the
  // content, one per line; "No changes" (faint, no line end) when there
  // are none.
  std::string RenderCompact() const;
  // RenderStats is "+added -removed ~unchanged", coloured, no line end.
  std::string RenderStats() const;
  DiffStats Stats() const;
  // HasChanges reports whether a line was added or removed.
  bool HasChanges() const;
};

// NewDiff compares the texts split at every "\n" (a text ending in "\n"
// has a last, empty line; the empty text is one empty line) and sets
// Width to 80.
Diff NewDiff(std::string_view old_text, std::string_view new_text, std::string old_label, std::string new_label);

struct ConfigDiff {
  std::string ClientName;
  std::string OldConfig;
  std::string NewConfig;
  components::Diff Diff;  // labelled "current" and "proposed"

  // Render is the title "Changes to <ClientName> configuration:", the
  // counts and the full view, separated by blank lines.
  std::string Render() const;
  // RenderBox is Render inside BoxStyle.
  std::string RenderBox() const;
};

ConfigDiff NewConfigDiff(std::string client_name, std::string old_config, std::string new_config);

struct MultiConfigDiff {
  std::vector<ConfigDiff> Diffs;  // in the order added

  void Add(std::string client_name, std::string old_config, std::string new_config);
  // Render is the entries' views, a 60-column divider between entries.
  std::string Render() const;
  bool HasChanges() const;
  DiffStats TotalStats() const;
};

MultiConfigDiff NewMultiConfigDiff();

}  // namespace orvik::tui::components
