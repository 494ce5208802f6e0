// How the add command reads a resolve outcome and shows the candidates of
// an ambiguous short name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/registry/registry.h"
#include "src/serveradd/serveradd.h"

namespace orvik::cli::commands {

// `addResolution` is one resolve outcome; exactly one kind is set.
struct addResolution {
  std::optional<registry::ServerEntry> Entry;
  bool NeedsSelection = false;
  serveradd::SelectionRequiredError Selection;
  std::string SuggestedURL;
  bool NotFound = false;
  std::optional<base::Error> Err;
};

// `classifyAddResolution` matches the error by type through any wrapping:
// selection, then missing scheme, then not found; anything else is Err.
addResolution classifyAddResolution(const base::Result<serveradd::ResolveResult>& resolved);

// `selectionDisplay`: the candidates offered, the first 9 in ranking order.
std::vector<registry::SearchResult> selectionDisplay(const std::vector<registry::SearchResult>& candidates);

// `printSelectionCandidates` writes the list shown when nothing was
// installed because the name was ambiguous.
void printSelectionCandidates(std::string_view query, const std::vector<registry::SearchResult>& all,
                              const std::vector<registry::SearchResult>& offered,
                              const std::function<void(std::string_view)>& out);

// `formatServerOption` is the text of one choice (up to three lines).
std::string formatServerOption(const registry::SearchResult& candidate, base::Time now);

}  // namespace orvik::cli::commands
