/*
 * Turns a registry resolve outcome into an addResolution and builds the text the add command shows
 * when a short name is ambiguous. classifyAddResolution copies the entry on success; otherwise it
 * tests the error against three error types in a fixed order and keeps anything else in Err.
 * selectionDisplay trims the candidate list. printSelectionCandidates writes that trimmed list
 * plus a count of the rest, and formatServerOption renders one candidate as a choice with an
 * optional description line and an optional metadata line.
 */
#include "src/modes/cli/commands/add_selection.h"

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "src/modes/cli/commands/search.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

namespace {
namespace styles = orvik::tui::styles;
}  // namespace

// The first error type that matches wins, so each outcome sets a single field; an error that
// matches none of the three is kept whole in Err with its message.
addResolution classifyAddResolution(const base::Result<serveradd::ResolveResult>& resolved) {
  addResolution out;
  if (resolved) {
    out.Entry = resolved->Entry;
    return out;
  }
  const base::Error& err = resolved.error();
  if (const auto* sel = base::As<serveradd::SelectionRequiredError>(err)) {
    out.NeedsSelection = true;
    out.Selection = *sel;
  } else if (const auto* scheme = base::As<serveradd::SchemeRequiredError>(err)) {
    out.SuggestedURL = scheme->Suggested;
  } else if (base::As<serveradd::NotFoundError>(err)) {
    out.NotFound = true;
  } else {
    out.Err = err;
  }
  return out;
}

std::vector<registry::SearchResult> selectionDisplay(const std::vector<registry::SearchResult>& candidates) {
  // Caps the list at 9 and keeps the ranking order: 12 candidates give the first 9, while 4
  // candidates give all 4.
  const size_t n = std::min<size_t>(candidates.size(), 9);
  return {candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n)};
}

void printSelectionCandidates(std::string_view query, const std::vector<registry::SearchResult>& all,
                              const std::vector<registry::SearchResult>& offered,
                              const std::function<void(std::string_view)>& out) {
  std::string text = "\n" +
                     styles::WarningStyle.Render(fmt::format("{} matched {} candidate(s), none an exact name — "
                                                             "nothing was installed:",
                                                             base::Quote(query), all.size())) +
                     "\n\n";
  for (const auto& c : offered) text += styles::FaintStyle.Render("  - " + registry::InstallIdentifier(c.Entry)) + "\n";
  // With 12 candidates and 9 offered, this adds "...and 3 more"; when every candidate was offered,
  // no tail line is written.
  if (offered.size() < all.size()) {
    text += styles::FaintStyle.Render(fmt::format("  ...and {} more", all.size() - offered.size())) + "\n";
  }
  text += "\n";
  out(text);
}

std::string formatServerOption(const registry::SearchResult& candidate, base::Time now) {
  const registry::ServerEntry& e = candidate.Entry;
  std::string line = e.Name + "  " +
                     formatSourceTag(candidate.Source ? candidate.Source->Name() : "",
                                     candidate.Source ? candidate.Source->DisplayName() : "", e.Name, false);
  if (e.Official) {
    line += "  " + styles::SuccessStyle.Render("★ Official");
  } else if (e.Verified) {
    line += "  " + styles::InfoStyle.Render("✓ Verified");
  }
  if (!e.Description.empty()) {
    // Descriptions longer than 55 characters become 52 characters plus "...", so a 56-character
    // one ends up 55 long; one of exactly 55 is kept whole.
    std::string desc = e.Description.size() > 55 ? e.Description.substr(0, 52) + "..." : e.Description;
    line += "\n     " + styles::FaintStyle.Render(desc);
  }
  std::vector<std::string> meta;
  if (!e.Version.empty()) meta.push_back("v" + e.Version);
  if (!e.Author.empty()) meta.push_back("by " + e.Author);
  // Downloads and age are added only when their formatter returns non-empty text.
  if (std::string d = formatDownloads(e.WeeklyDownloads); !d.empty()) meta.push_back("▼ " + d);
  if (std::string age = formatRelativeTime(e.LastUpdated, now); !age.empty()) meta.push_back("updated " + age);
  if (!meta.empty()) {
    std::string joined;
    // The separator goes before every item but the first, giving for example "v1.2.0 • by Ann".
    for (size_t i = 0; i < meta.size(); ++i) joined += (i ? " • " : "") + meta[i];
    line += "\n     " + styles::FaintStyle.Render(joined);
  }
  return line;
}

}  // namespace orvik::cli::commands
