/*
 * Implements the search command. runSearch queries the official MCP Registry and npm sources
 * through one Registry under a single 15 second deadline, then uses the failures to decide whether
 * to stop with exit code 1 or warn and continue. The remaining results are filtered by --source
 * and --official, cut to --limit, and printed one block each by printSearchResult, which builds
 * its lines from formatSourceTag, formatDownloads and formatRelativeTime. The terminal facts
 * carried in SearchOutput (width, hyperlink and spinner support, and the clock) control
 * truncation, OSC 8 links and progress display.
 */
#include "src/modes/cli/commands/search.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "lib/tui/terminal.h"
#include "lib/tui/text_width.h"
#include "src/registry/endpoints.h"
#include "src/registry/sources/npm.h"
#include "src/registry/sources/official.h"
#include "src/registry/text.h"
#include "src/tui/components/progress_spinner.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;
using registry::CleanText;
using registry::CutText;

// One deadline covers the whole SearchDetailed call.
constexpr auto kSearchTimeout = std::chrono::seconds(15);
// The description is cut to this many bytes before any width fitting; for example, 71 bytes come
// out as 67 plus "...".
constexpr size_t kDescriptionBytes = 70;
// kReasonBytes bounds a registry's failure text: an error page's body is
// part of it.
constexpr size_t kReasonBytes = 160;

// A width of 0 or less means unknown, so the line is left whole. Otherwise it is truncated by
// display cells, not bytes.
std::string FitWidth(const std::string& line, int width) {
  if (width <= 0 || tui::DisplayWidth(line) <= width) return line;
  return tui::Truncate(line, width);
}

// Cleaning comes before cutting, so escape sequences in an error page neither reach the terminal
// nor use up the 160 bytes.
std::string FailureReason(const registry::SourceFailure& f) {
  return CutText(CleanText(f.Err.message()), kReasonBytes);
}

}  // namespace

// Only npm entries get a link, pointing at the npm website's package page. The target goes through
// CleanLinkTarget, so the entry name cannot end the OSC 8 sequence early. For npm the brackets
// stay outside both the link and the faint style, while other sources have the brackets inside the
// faint style.
std::string formatSourceTag(std::string_view source_name, std::string_view display_name, std::string_view entry_name,
                            bool hyperlink) {
  std::string shown = CleanText(display_name);
  if (source_name == "npm") {
    std::string visible = styles::FaintStyle.Render(shown);
    if (!hyperlink) return "[" + visible + "]";
    std::string target = registry::CleanLinkTarget(registry::Endpoints().NPMWebsite + "/package/" +
                                                   std::string(entry_name));
    // An OSC 8 opener with the target, then the visible text, then an OSC 8 closer with an empty
    // target, each ended by BEL.
    return "[\x1b]8;;" + target + "\x07" + visible + "\x1b]8;;\x07]";
  }
  return styles::FaintStyle.Render("[" + shown + "]");
}

// Counts of zero or less print nothing. One decimal is kept after rounding: 45600 gives
// 45.6k/week, and 999999 gives 1000.0k/week because the k branch runs up to one million.
std::string formatDownloads(int64_t count) {
  if (count <= 0) return "";
  if (count < 1000) return fmt::format("{}/week", count);
  if (count < 1000000) return fmt::format("{:.1f}k/week", static_cast<double>(count) / 1000.0);
  return fmt::format("{:.1f}M/week", static_cast<double>(count) / 1000000.0);
}

// Days are whole elapsed 24-hour periods, truncated: 23 hours is today, 13 days is 1 week, 59 days
// is 1 month, 360 days is 12 months and 729 days is 1 year. Unparsable text yields an empty
// string, so the caller leaves the field out.
std::string formatRelativeTime(std::string_view time_text, base::Time now) {
  if (time_text.empty()) return "";
  auto t = base::ParseRFC3339(time_text);
  if (!t) return "";
  double hours = std::chrono::duration<double, std::ratio<3600>>(now - *t).count();
  int64_t days = static_cast<int64_t>(hours / 24);
  if (days <= 0) return "today";  // a time ahead of the clock counts as today
  if (days == 1) return "yesterday";
  if (days < 7) return fmt::format("{} days ago", days);
  if (days < 30) {
    int64_t w = days / 7;
    return w == 1 ? "1 week ago" : fmt::format("{} weeks ago", w);
  }
  if (days < 365) {
    int64_t m = days / 30;
    return m == 1 ? "1 month ago" : fmt::format("{} months ago", m);
  }
  int64_t y = days / 365;
  return y == 1 ? "1 year ago" : fmt::format("{} years ago", y);
}

// The source name and display name come from the result's Source when it is set; otherwise the
// entry's Source string is used for both. Verified is shown only when Official is not.
std::string printSearchResult(int position, const registry::SearchResult& result, const SearchOutput& output) {
  const registry::ServerEntry& e = result.Entry;
  std::string source_name = result.Source ? result.Source->Name() : e.Source;
  std::string display = result.Source ? result.Source->DisplayName() : e.Source;
  std::string first = "  " + styles::FaintStyle.Render(std::to_string(position)) + ". " +
                      styles::TextStyle.Render(CleanText(e.Name)) + "  " +
                      formatSourceTag(source_name, display, e.Name, output.hyperlinks);
  std::vector<std::string> badges;
  if (e.Official) badges.push_back(styles::SuccessStyle.Render("★ Official"));
  if (e.Verified && !e.Official) badges.push_back(styles::InfoStyle.Render("✓ Verified"));
  if (!badges.empty()) first += "  " + fmt::format("{}", fmt::join(badges, " "));
  std::string out = first + "\n";

  std::string description = CleanText(e.Description);
  if (!description.empty()) {
    // The description is first cut to 70 bytes. Then, if the terminal is wider than 8 cells and
    // the text is wider than the width minus the 5-cell indent, it is truncated to width minus 8
    // and "..." is appended. Example: width 31 gives 23 cells plus "...", 26 in all, which fills
    // 31 with the indent.
    description = CutText(description, kDescriptionBytes);
    // On a narrow terminal the line is also kept to its width.
    if (output.width > 8 && tui::DisplayWidth(description) > output.width - 5) {
      description = tui::Truncate(description, output.width - 8) + "...";
    }
    out += "     " + styles::FaintStyle.Render(description) + "\n";
  }

  // Version, author, downloads and update time each appear only when known. If none is known the
  // line is omitted, so a result takes two to four lines counting the trailing blank one.
  std::vector<std::string> parts;
  if (!e.Version.empty()) parts.push_back("v" + CleanText(e.Version));
  if (!e.Author.empty()) parts.push_back("by " + CleanText(e.Author));
  if (std::string d = formatDownloads(e.WeeklyDownloads); !d.empty()) parts.push_back("▼ " + d);
  // Ages are measured against output.now rather than reading the system clock here.
  if (std::string u = formatRelativeTime(e.LastUpdated, output.now()); !u.empty()) parts.push_back("updated " + u);
  if (!parts.empty()) {
    out += FitWidth("     " + styles::FaintStyle.Render(fmt::format("{}", fmt::join(parts, " • "))), output.width) +
           "\n";
  }
  return out + "\n";
}

int runSearch(const std::string& query, int limit, bool official_only, const std::string& source_name,
              const SearchOutput& output) {
  std::string shown_query = CleanText(query);
  output.out(styles::InfoStyle.Render("⟳") + " Searching for " + styles::TextStyle.Render(shown_query) + "...\n\n");

  registry::Registry reg =
      registry::NewRegistry({registry::sources::NewOfficialSource(), registry::sources::NewNPMSource()});
  registry::SearchOutcome found;
  {
    // The spinner exists only inside this block, so it is destroyed before any result is written.
    std::optional<tui::components::ProgressSpinner> spinner;
    if (output.spinner) spinner.emplace(STDERR_FILENO, " Asking the MCP Registry and npm...");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSearchTimeout);
    found = reg.SearchDetailed(ctx, query);
    cancel();
  }

  // With --source, the one registry asked for being down is as bad as all.
  std::vector<registry::SourceFailure> fatal;
  for (const auto& f : found.Failures) {
    // When every registry failed, every failure is fatal. Otherwise only a failure of the registry
    // named by --source is fatal. Names compare exactly, so a --source differing in case never
    // makes a failure fatal.
    if (found.AllFailed() || (!source_name.empty() && f.Source->Name() == source_name)) fatal.push_back(f);
  }
  if (!fatal.empty()) {
    // The singular message is used only when just the --source registry failed; when all
    // registries failed, the plural is used.
    output.out(styles::ErrorStyle.Render(fatal.size() == 1 && !found.AllFailed()
                                             ? "Error: the registry could not be reached"
                                             : "Error: the registries could not be reached") +
               "\n");
    for (const auto& f : fatal) {
      output.out(FitWidth(styles::FaintStyle.Render("  " + f.Source->DisplayName() + ": " + FailureReason(f)),
                          output.width) +
                 "\n");
    }
    output.out("\n" + styles::FaintStyle.Render("  Check your network connection and try again.") + "\n");
    return 1;
  }
  // A registry outside the one asked for with --source is no concern.
  for (const auto& f : source_name.empty() ? found.Failures : std::vector<registry::SourceFailure>{}) {
    // Each non-fatal failure gets its own warning line, with its reason cleaned and cut to 160
    // bytes.
    output.out(styles::WarningStyle.Render("Warning:") + " " + f.Source->DisplayName() +
               " could not be reached; showing results from the other registries only (" + FailureReason(f) +
               ")\n\n");
  }

  std::vector<registry::SearchResult> results = std::move(found.Results);
  // Filtering happens after the failure checks, so a --source matching no registry gives an empty
  // list and exit 0. A limit of 0 or below keeps every result.
  if (!source_name.empty()) results = registry::FilterBySource(results, source_name);
  if (official_only) results = registry::FilterOfficial(results);
  if (limit > 0 && static_cast<size_t>(limit) < results.size()) results.resize(static_cast<size_t>(limit));

  // Finding nothing is not an error: the output points to both registries' websites and the exit
  // code is 0.
  if (results.empty()) {
    const registry::RegistryEndpoints where = registry::Endpoints();
    output.out(styles::FaintStyle.Render("  No connectors found matching your query") + "\n\n");
    output.out(styles::FaintStyle.Render("  Try a different search term or check:") + "\n");
    output.out(styles::FaintStyle.Render("  - " + where.OfficialWebsite) + "\n");
    output.out(styles::FaintStyle.Render("  - " + where.NPMSearchPage) + "\n");
    return 0;
  }
  output.out(styles::TitleStyle.Render(fmt::format("Search Results ({} found)", results.size())) + "\n\n");
  // Positions count from 1, in the order the results come back from the registry.
  for (size_t i = 0; i < results.size(); ++i) output.out(printSearchResult(static_cast<int>(i) + 1, results[i], output));
  output.out("\n" + styles::FaintStyle.Render("  Use 'orvik add <name>' to install a connector") + "\n");
  return 0;
}

// The flags live in a shared struct that the flag parser writes and the run closure reads when the
// command runs.
std::unique_ptr<cmdline::Command> SearchCmd() {
  struct Flags {
    int limit = 10;
    bool official = false;
    std::string source;
  };
  auto flags = std::make_shared<Flags>();
  auto cmd = cmdline::NewCommand({
      .use = "search <query>",
      .short_help = "Search for connectors",
      .long_help = "Search connector registries for available connectors.\n\n"
                   "Searches the official MCP Registry and npm for matching connectors.\n"
                   "Use 'orvik add <name>' to install a connector from the results.",
      .example = "  # Search for filesystem connectors\n  orvik search filesystem\n\n"
                 "  # Search for database connectors\n  orvik search database\n\n"
                 "  # Search only official connectors\n  orvik search github --official\n\n"
                 "  # Limit results\n  orvik search api --limit 5",
      .args = cmdline::ExactArgs(1),
      .run = [flags](cmdline::Command& c, const std::vector<std::string>& args) -> base::Status {
        // The out writer captures the command by reference and is used only within this run call.
        SearchOutput output{
            .out = [&c](std::string_view s) { c.Out(s); },
            .spinner = tui::IsTerminal(STDERR_FILENO),
            .hyperlinks = tui::IsTerminal(STDOUT_FILENO),
        };
        styles::DisableColorIfNotTTY(stdout);
        // Width stays 0 when standard output reports no terminal size, which turns off all width
        // fitting.
        if (auto size = tui::GetTerminalSize(STDOUT_FILENO)) output.width = size->width;
        int code = runSearch(args[0], flags->limit, flags->official, flags->source, output);
        // A failure flushes standard output and exits with code 1, instead of returning an error
        // status.
        if (code != 0) {
          std::fflush(stdout);
          std::exit(code);
        }
        return base::Ok();
      },
  });
  cmd->IntFlag(&flags->limit, "limit", "n", 10, "Maximum number of results");
  cmd->BoolFlag(&flags->official, "official", "", false, "Only show official connectors");
  cmd->StringFlag(&flags->source, "source", "", "", "Only search specific source (official, npm)");
  return cmd;
}

}  // namespace orvik::cli::commands
