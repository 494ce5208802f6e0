// Terminal styles: the one look of every human-readable line Orvik prints.
//
// A palette of thirteen colours, the shared text styles built from it, and
// small helpers for logos, dividers, status icons, key-value pairs and
// bullets. Everything renders through the process-wide renderer of
// lib/tui, so one DisableColorIfNotTTY call turns colour off everywhere:
//
//   styles::DisableColorIfNotTTY(stderr);
//   fmt::print(stderr, "{} {}\n", styles::StatusIcon("success"), styles::SuccessStyle.Render("Saved"));
//   fmt::print(stderr, "{}\n", styles::KeyValue("Config", path));
//
// The styles are constants; rendering them is safe from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "lib/tui/color.h"
#include "lib/tui/style.h"

namespace orvik::tui::styles {

// Palette.
inline constexpr Color ColorPrimary{"#ED6C9D"};
inline constexpr Color ColorPrimaryLight{"#F4A5C0"};
inline constexpr Color ColorSecondary{"#06B6D4"};
inline constexpr Color ColorSecondaryLight{"#67E8F9"};
inline constexpr Color ColorSuccess{"#10B981"};
inline constexpr Color ColorWarning{"#F59E0B"};
inline constexpr Color ColorError{"#EF4444"};
inline constexpr Color ColorInfo{"#3B82F6"};
inline constexpr Color ColorText{"#F9FAFB"};
inline constexpr Color ColorMuted{"#9CA3AF"};
inline constexpr Color ColorDim{"#6B7280"};
inline constexpr Color ColorSurface{"#1F2937"};
inline constexpr Color ColorBorder{"#374151"};

// Shared styles.
inline constexpr Style BoldStyle = Style().Bold();
inline constexpr Style ItalicStyle = Style().Italic();
inline constexpr Style FaintStyle = Style().Faint();
inline constexpr Style PrimaryStyle = Style().Foreground(ColorPrimary);
inline constexpr Style SecondaryStyle = Style().Foreground(ColorSecondary);
inline constexpr Style TitleStyle = Style().Bold().Foreground(ColorPrimary).MarginBottom(1);
inline constexpr Style SubtitleStyle = Style().Bold().Foreground(ColorPrimaryLight);
inline constexpr Style HeaderStyle = Style()
                                         .Bold()
                                         .Foreground(ColorText)
                                         .Border(NormalBorder(), false, false, true, false)
                                         .BorderForeground(ColorBorder)
                                         .MarginBottom(1);
inline constexpr Style MutedStyle = Style().Foreground(ColorMuted);
inline constexpr Style TextStyle = Style().Foreground(ColorText);
inline constexpr Style CodeStyle = Style().Foreground(ColorSecondary).Background(ColorSurface).Padding(0, 1);
inline constexpr Style CommandStyle = Style().Bold().Foreground(ColorSecondaryLight);
inline constexpr Style SuccessStyle = Style().Foreground(ColorSuccess);
inline constexpr Style WarningStyle = Style().Foreground(ColorWarning);
inline constexpr Style ErrorStyle = Style().Foreground(ColorError);
inline constexpr Style InfoStyle = Style().Foreground(ColorInfo);
inline constexpr Style BoxStyle = Style().Border(RoundedBorder()).BorderForeground(ColorBorder).Padding(1, 2);
inline constexpr Style PrimaryBoxStyle = BoxStyle.BorderForeground(ColorPrimary);
inline constexpr Style SuccessBoxStyle = BoxStyle.BorderForeground(ColorSuccess);
inline constexpr Style ErrorBoxStyle = BoxStyle.BorderForeground(ColorError);
inline constexpr Style WarningBoxStyle = BoxStyle.BorderForeground(ColorWarning);
inline constexpr Style InfoBoxStyle = BoxStyle.BorderForeground(ColorInfo);
inline constexpr Style SuccessBadgeStyle = Style().Bold().Foreground("#000000").Background(ColorSuccess).Padding(0, 1);
inline constexpr Style WarningBadgeStyle = SuccessBadgeStyle.Background(ColorWarning);
inline constexpr Style ErrorBadgeStyle = SuccessBadgeStyle.Background(ColorError);
inline constexpr Style InfoBadgeStyle = SuccessBadgeStyle.Background(ColorInfo);
inline constexpr Style PrimaryBadgeStyle = Style().Bold().Foreground("#FFFFFF").Background(ColorPrimary).Padding(0, 1);

// Other names under which commands know some of the shared looks: a
// command title (bold primary, one blank line below), a section heading
// (bold text over a rule) and accent text.
inline constexpr Style HeadlineStyle = TitleStyle;
inline constexpr Style SectionStyle = HeaderStyle;
inline constexpr Style AccentStyle = SecondaryStyle;

// IsTTY reports whether the stream is a terminal.
bool IsTTY(int fd);
bool IsTTY(std::FILE* stream);

// DisableColorIfNotTTY returns IsTTY of the stream; when it is false, it
// turns colour off for the rest of the process (every later render is
// plain, wherever it is written; padding and borders stay).
bool DisableColorIfNotTTY(int fd);
bool DisableColorIfNotTTY(std::FILE* stream);

// Logo is the large logo: nine lines of braille cells, bold, in
// ColorPrimary; no line end after the last line.
std::string Logo();

// LogoSmall is "◆ Orvik", bold, in ColorPrimary.
std::string LogoSmall();

// Divider is width "─" in ColorBorder; empty for a width of 0 or less.
std::string Divider(int width);

// StatusIcon is the icon of a status word, in its style: "ok", "pass",
// "success" ✓; "warn", "warning" ⚠; "fail", "error" ✗; "info" ℹ;
// "running", "in_progress" ●; "pending", "waiting" ○ (faint); anything
// else · (faint). Words are compared exactly.
std::string StatusIcon(std::string_view status);

// KeyValue is key and ": " in MutedStyle followed by value in TextStyle.
std::string KeyValue(std::string_view key, std::string_view value);

// Bullet is "  • " in ColorMuted followed by text, unstyled.
std::string Bullet(std::string_view text);

namespace internal {
// kLogoLines is the drawing of Logo, one entry per line.
inline constexpr std::string_view kLogoLines[] = {
    "⠀⠀⠀⠀⠀⠀⠀⣠⣶⣄⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⣠⣾⣿⣿⣿⣷⣄⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣀⣠⣤⣤⣤⣄⣀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢰⣶⠀⠀⠀⣶⡆⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⣠⣾⣿⣿⣿⠿⣿⣿⣿⣷⣄⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣴⣿⣿⠿⠛⠛⠛⠿⣿⣿⣦⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠘⠛⠀⠀⠀⣿⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⣠⣾⣿⣿⣿⠟⠁⠀⠈⠻⣿⣿⣿⣷⣄⠀⠀⠀⠀⠀⠀⢀⣾⣿⠋⠀⠀⠀⠀⠀⠀⠀⠙⣿⣷⡀⠀⠀⢸⣿⣤⣾⣿⣿⣿⣿⡇⢸⣿⣆⠀⠀⠀⠀⠀⣰⣿⡇⠀⢸⣿⠀⠀⠀⣿⡇⠀⠀⠀⢀⣤⣶⣿⠇⠀",
    "⢾⣿⣿⣿⣿⡁⠀⠀⠀⠀⠀⢈⣿⣿⣿⣿⡷⠀⠀⠀⠀⠀⢸⣿⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⢸⣿⡇⠀⠀⢸⣿⠟⠋⠀⠀⠀⠀⠀⠀⠻⣿⣆⠀⠀⠀⣰⣿⠟⠀⠀⢸⣿⠀⠀⠀⣿⡇⢀⣤⣾⣿⠟⠋⠀⠀⠀",
    "⠀⠙⢿⣿⣿⣿⣦⡀⠀⢀⣴⣿⣿⣿⡿⠋⠀⠀⠀⠀⠀⠀⠈⢿⣿⣄⠀⠀⠀⠀⠀⠀⠀⣠⣿⡿⠁⠀⠀⢸⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠹⣿⣆⠀⣰⣿⠏⠀⠀⠀⢸⣿⠀⠀⠀⣿⣿⡿⠟⢿⣷⣤⡀⠀⠀⠀",
    "⠀⠀⠀⠙⢿⣿⣿⣿⣶⣿⣿⣿⡿⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⣿⣿⣶⣤⣤⣤⣶⣿⣿⠟⠁⠀⠀⠀⢸⣿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠹⣿⣶⣿⠏⠀⠀⠀⠀⢸⣿⠀⠀⠀⣿⡇⠀⠀⠀⠙⠻⣿⣶⣄⠀",
    "⠀⠀⠀⠀⠀⠙⢿⣿⣿⣿⡿⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠉⠙⠛⠛⠛⠋⠉⠀⠀⠀⠀⠀⠀⠸⠿⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠹⠿⠏⠀⠀⠀⠀⠀⠸⠿⠀⠀⠀⠿⠇⠀⠀⠀⠀⠀⠈⠛⠿⠇",
    "⠀⠀⠀⠀⠀⠀⠀⠙⠿⠋⠀⠀⠀⠀⠀⠀⠀",
};
}  // namespace internal

}  // namespace orvik::tui::styles
