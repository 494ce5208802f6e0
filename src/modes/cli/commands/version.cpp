/*
 * Builds the `version` command. With --short it writes only the version; otherwise it writes a
 * logo, a bordered block of build details aligned on one label column, and two link lines. It then
 * asks the services to print any cached update notice.
 */
#include "src/modes/cli/commands/version.h"

#include <algorithm>
#include <vector>

#include "src/modes/cli/commands/services.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

std::string Platform() {
#if defined(__x86_64__)
  // The architecture is fixed at compile time from the compiler's predefined macros; the OS part
  // is always "linux".
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return std::string("linux/") + arch;
}

}  // namespace

std::string RenderVersionBlock(const std::string& version, const std::string& commit, const std::string& date) {
  struct Row {
    std::string label, value;
    tui::Style style;
  };
  const std::vector<Row> rows = {
      {"Version", version, tui::Style().Bold().Foreground(styles::ColorPrimary)},
      {"Commit", commit.substr(0, std::min<size_t>(7, commit.size())), styles::TextStyle},
      {"Built", date, styles::TextStyle},
      {"GCC", __VERSION__, styles::TextStyle},
      {"OS/Arch", Platform(), styles::TextStyle},
  };
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.label.size());
  // Labels are padded to the longest label plus two: "Version" and "OS/Arch" have seven
  // characters, so width is 9, and "Commit:" gets two trailing spaces while "Version:" gets one.
  width += 2;
  std::string block;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string label = rows[i].label + ":";
    label.resize(std::max(label.size(), width), ' ');
    // Rows are joined by newlines with none after the last, so the box closes right after the
    // final row.
    if (i) block += "\n";
    block += styles::MutedStyle.Render(label) + rows[i].style.Render(rows[i].value);
  }
  std::string out = styles::LogoSmall() + "\n\n";
  out += styles::BoxStyle.BorderForeground(styles::ColorPrimary).Render(block) + "\n\n";
  out += styles::FaintStyle.Render("  Documentation: ") + styles::InfoStyle.Render(kDocumentationURL) + "\n";
  out += styles::FaintStyle.Render("  GitHub:        ") + styles::InfoStyle.Render(kRepositoryURL) + "\n\n";
  return out;
}

std::unique_ptr<cmdline::Command> VersionCmd(std::string version, std::string commit, std::string date) {
  // The flag's value lives in a shared_ptr so the run lambda, which copies the pointer, and the
  // flag binding share one bool for as long as the command exists.
  auto short_only = std::make_shared<bool>(false);
  auto cmd = cmdline::NewCommand({
      .use = "version",
      .short_help = "Show version information",
      .long_help = "Display Orvik version, build information, and system details.",
      .run = [=](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        if (*short_only) {
          c.Out(version + "\n");
          return base::Ok();
        }
        c.Out(RenderVersionBlock(version, commit, date));
        // The update notice comes only with the full block, after it, so --short output stays a
        // single line for scripts.
        services().PrintUpdateNotification(version);
        return base::Ok();
      },
  });
  cmd->BoolFlag(short_only.get(), "short", "s", false, "Print only the version number");
  return cmd;
}

}  // namespace orvik::cli::commands
