// The `search` command: searches the official MCP registry and npm and
// prints a ranked list of candidates for `orvik add`.
//
// Registry text is cleaned of control characters before it is printed.
// While the registries answer, a spinner runs on standard error when that
// is a terminal. "Nothing found" ends with exit code 0; registries that
// could not be reached at all end with exit code 1, and one registry down
// still shows the other's results after a warning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/time.h"
#include "lib/cmdline/command.h"
#include "src/registry/registry.h"

namespace orvik::cli::commands {

// SearchCmd builds the `search` command.
std::unique_ptr<cmdline::Command> SearchCmd();

// SearchOutput is where runSearch writes and what it knows of the terminal.
struct SearchOutput {
  std::function<void(std::string_view)> out;
  // spinner: standard error is a terminal, show progress there.
  bool spinner = false;
  // hyperlinks: standard output is a terminal that gets OSC 8 links.
  bool hyperlinks = false;
  // width is the terminal's width in cells, 0 when not a terminal.
  int width = 0;
  base::NowFunc now = base::Now;
};

// runSearch searches and prints; it returns the process exit code.
int runSearch(const std::string& query, int limit, bool official_only, const std::string& source_name,
              const SearchOutput& output);

// printSearchResult lays out one result (up to four lines).
std::string printSearchResult(int position, const registry::SearchResult& result, const SearchOutput& output);
std::string formatSourceTag(std::string_view source_name, std::string_view display_name, std::string_view entry_name,
                            bool hyperlink);
std::string formatDownloads(int64_t count);
std::string formatRelativeTime(std::string_view time_text, base::Time now);

}  // namespace orvik::cli::commands
