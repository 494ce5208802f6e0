/*
 * Renders the shared looks and holds the one switch that turns colour off. The terminal checks can
 * drop the process-wide renderer to no colour. The string builders render fixed text through the
 * palette styles. Each builder returns a finished string whose escape codes depend on the
 * renderer's colour profile at the moment of the call, so a switch to no colour before rendering
 * makes every later result plain.
 */
#include "src/tui/styles/styles.h"

#include "lib/tui/renderer.h"
#include "lib/tui/terminal.h"

namespace orvik::tui::styles {

bool IsTTY(int fd) { return IsTerminal(fd); }

// A null stream counts as not a terminal, so DisableColorIfNotTTY on a null stream turns colour
// off.
bool IsTTY(std::FILE* stream) { return stream != nullptr && IsTerminal(::fileno(stream)); }

namespace {
// Only ever lowers the profile: a terminal leaves whatever profile is set, and nothing in this
// file sets colour back on.
bool DisableUnless(bool tty) {
  if (!tty) DefaultRenderer().SetColorProfile(ColorProfile::kNoColor);
  return tty;
}
}  // namespace

bool DisableColorIfNotTTY(int fd) { return DisableUnless(IsTTY(fd)); }

bool DisableColorIfNotTTY(std::FILE* stream) { return DisableUnless(IsTTY(stream)); }

std::string Logo() {
  // Line by line: rendered as one block, the short first and last lines
  // would be padded with blanks to the width of the others.
  const Style style = Style().Bold().Foreground(ColorPrimary);
  std::string text;
  for (std::string_view line : internal::kLogoLines) {
    if (!text.empty()) text.push_back('\n');
    text.append(style.Render(line));
  }
  return text;
}

std::string LogoSmall() { return Style().Bold().Foreground(ColorPrimary).Render("◆ Orvik"); }

std::string Divider(int width) {
  std::string rule;
  // A width of 0 or less skips the loop and gives an empty rule; each "─" is three bytes, so
  // Divider(3) holds nine bytes before styling.
  for (int i = 0; i < width; ++i) rule.append("─");
  return Style().Foreground(ColorBorder).Render(rule);
}

std::string StatusIcon(std::string_view status) {
  // Comparisons are exact and case-sensitive; the first matching group wins, and anything else,
  // the empty word included, falls through to the faint dot.
  if (status == "ok" || status == "pass" || status == "success") return SuccessStyle.Render("✓");
  if (status == "warn" || status == "warning") return WarningStyle.Render("⚠");
  if (status == "fail" || status == "error") return ErrorStyle.Render("✗");
  if (status == "info") return InfoStyle.Render("ℹ");
  if (status == "running" || status == "in_progress") return InfoStyle.Render("●");
  if (status == "pending" || status == "waiting") return FaintStyle.Render("○");
  return FaintStyle.Render("·");
}

std::string KeyValue(std::string_view key, std::string_view value) {
  return MutedStyle.Render(std::string(key) + ": ") + TextStyle.Render(value);
}

std::string Bullet(std::string_view text) {
  // Only the marker is styled; text is appended as given, so any styling already in it is kept.
  return Style().Foreground(ColorMuted).Render("  • ") + std::string(text);
}

}  // namespace orvik::tui::styles
