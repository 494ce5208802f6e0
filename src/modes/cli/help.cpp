/*
 * Renders the root help page as one styled string: logo, tagline and usage, then a fixed catalogue
 * of command groups, a flag list, examples and a closing hint. HelpGroups supplies the catalogue
 * in display order, and Listed checks each row against the live command tree. A command missing
 * from this build, or present but unavailable, drops out, and a group left with no rows is skipped
 * along with its heading. Examples pass through the same check using the word after "orvik ".
 */
#include <algorithm>
#include <string>
#include <vector>

#include "src/modes/cli/cli.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli {
namespace {

namespace styles = orvik::tui::styles;

// Row and Group hold string literals only. RenderStyledHelp copies rows into a filtered Group, so
// the catalogue itself is never changed.
struct Row {
  const char* name;
  const char* description;
};
struct Group {
  const char* title;
  std::vector<Row> rows;
};

// The help page lists a fixed selection of commands, grouped by purpose.
const std::vector<Group>& HelpGroups() {
  // This function-local static is built once, on the first call, and then returned by reference.
  // Its order is the order the page prints.
  static const std::vector<Group> groups = {
      {"Core", {{"start", "Start Orvik server"}, {"dashboard", "Start observability dashboard"}}},
      {"Setup",
       {{"install", "Install Orvik into agents"},
        {"uninstall", "Remove Orvik for the current user"},
        {"migrate", "Migrate existing connectors to Orvik"}}},
      {"Management",
       {{"search", "Search for connectors"},
        {"add", "Add a connector from registry"},
        {"connectors", "Manage configured connectors"},
        {"reconnect", "Re-authenticate an OAuth connector"},
        {"config", "Manage configuration and tokens"}}},
      {"Hub",
       {{"login", "Authenticate with Orvik Hub"},
        {"link", "Link device to workspace"},
        {"unlink", "Unlink device from workspace"},
        {"logout", "Log out from Orvik Hub"},
        {"hub", "Open Orvik Hub"}}},
      {"Utility",
       {{"doctor", "Run diagnostics"},
        {"update", "Check for and install updates"},
        {"version", "Show version information"},
        {"help", "Help about any command"}}},
  };
  return groups;
}

// Listed reports whether the help page may name the command: always without
// a tree; otherwise when the tree has it ("help" is added when it runs).
bool Listed(const cmdline::Command* root, std::string_view name) {
  if (!root || name == "help") return true;
  // The first child with a matching name decides. An existing but unavailable command is hidden,
  // and a name with no matching child falls through to false.
  for (const cmdline::Command* c : root->Commands()) {
    if (c->Name() == name) return c->IsAvailable();
  }
  return false;
}

}  // namespace

std::string RenderStyledHelp(const cmdline::Command* root) {
  std::string out = styles::Logo() + "\n\n";
  out += tui::Style().Italic().Foreground(styles::ColorMuted).Render(
             "  Security proxy and firewall for Model Context Protocol") +
         "\n\n";
  out += styles::HeaderStyle.Render("Usage") + "\n";
  out += "  " + styles::CommandStyle.Render("orvik") + " " + styles::FaintStyle.Render("[command] [flags]") + "\n\n";

  out += styles::HeaderStyle.Render("Commands") + "\n";
  for (const Group& group : HelpGroups()) {
    // Only the title is copied. The rows are refilled with the listed ones, so an empty group can
    // be detected and skipped.
    Group g{group.title, {}};
    for (const Row& r : group.rows) {
      if (Listed(root, r.name)) g.rows.push_back(r);
    }
    if (g.rows.empty()) continue;
    out += "  " + styles::SubtitleStyle.Render(g.title) + "\n";
    size_t width = 0;
    // Width is measured on the plain names, before styling adds escape codes. For Core, "start"
    // (5) and "dashboard" (9) give width 9. At the next line "start" then gets 9+2-5 = 6 spaces
    // and "dashboard" 2. The subtraction cannot underflow because width is at least each name's
    // size.
    for (const Row& r : g.rows) width = std::max(width, std::string(r.name).size());
    for (const Row& r : g.rows) {
      std::string name = r.name;
      out += "    " + styles::CommandStyle.Render(name) + std::string(width + 2 - name.size(), ' ') +
             styles::FaintStyle.Render(r.description) + "\n";
    }
    out += "\n";
  }

  out += styles::HeaderStyle.Render("Flags") + "\n";
  const Row flags[] = {{"-h, --help", "Show help for orvik"},
                       {"-v, --version", "Show version"},
                       {"--profile", "Isolated state tree (env: ORVIK_PROFILE)"}};
  // Flags are not aligned to each other. Each name is followed by exactly three spaces.
  for (const Row& f : flags) {
    out += "  " + styles::CommandStyle.Render(f.name) + "   " + styles::FaintStyle.Render(f.description) + "\n";
  }
  out += "\n";

  out += styles::HeaderStyle.Render("Examples") + "\n";
  const Row examples[] = {{"orvik search filesystem", "# Search for connectors"},
                          {"orvik add filesystem", "# Add a connector"},
                          {"orvik connectors", "# List configured connectors"},
                          {"orvik install", "# Install into agents"}};
  for (const Row& e : examples) {
    std::string cmd = e.name;
    // Takes the word after "orvik ". For "orvik search filesystem", find returns 12, so substr(6,
    // 6) gives "search". For "orvik connectors" find returns npos, the length wraps to a huge
    // value, and substr reads to the end, giving "connectors".
    std::string word = cmd.substr(6, cmd.find(' ', 6) - 6);  // after "orvik "
    if (!Listed(root, word)) continue;
    // The example is padded to 31 columns while still plain text, so the count is real characters.
    // "orvik add filesystem" (20) gets 11 spaces; a longer example is left as it is.
    cmd.resize(std::max<size_t>(cmd.size(), 31), ' ');
    out += "  " + cmd + styles::FaintStyle.Render(e.description) + "\n";
  }
  out += "\n";
  out += tui::Style().Foreground(styles::ColorDim).Render(
             "Use \"orvik [command] --help\" for more information about a command.") +
         "\n\n";
  return out;
}

}  // namespace orvik::cli
