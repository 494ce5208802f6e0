// Colours given as hex text, and the colour profiles they degrade to.
//
// A Color is written as "#RRGGBB" (or "#RGB"). What reaches the terminal
// depends on the profile of the renderer (renderer.h): 24-bit colour, the
// nearest of the 256-colour palette, the nearest of the 16 basic colours, or
// nothing at all.
//
//   constexpr tui::Color kPink("#ED6C9D");
//   kPink.SgrParams(tui::ColorProfile::kTrueColor, false) == "38;2;237;108;157"
//   kPink.SgrParams(tui::ColorProfile::kANSI256, false)   == "38;5;205"
//   kPink.SgrParams(tui::ColorProfile::kNoColor, false)   == ""
//
// Color is a literal type: palettes can be constexpr constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::tui {

// ColorProfile is what a terminal can show, from least to most.
enum class ColorProfile {
  kNoColor,    // no escape sequences at all, attributes (bold, faint) included
  kANSI,       // the 16 basic colours
  kANSI256,    // the xterm 256-colour palette
  kTrueColor,  // 24-bit colour
};

// Name returns "none", "ansi", "ansi256" or "truecolor".
std::string_view Name(ColorProfile profile);

class Color {
 public:
  // The default Color is no colour: it emits nothing.
  constexpr Color() = default;
  // Color parses "#RRGGBB" or "#RGB" (hex digits in either case). Any other
  // text gives no colour.
  constexpr Color(std::string_view hex) { Parse(hex); }
  constexpr Color(const char* hex) : Color(std::string_view(hex)) {}

  constexpr bool valid() const { return valid_; }
  constexpr uint8_t r() const { return r_; }
  constexpr uint8_t g() const { return g_; }
  constexpr uint8_t b() const { return b_; }

  // Hex returns "#RRGGBB" in upper case, or "" for no colour.
  std::string Hex() const;

  // SgrParams returns the parameters of the SGR sequence that selects this
  // colour as foreground (or background) under profile, without "\x1b[" and
  // "m"; empty for no colour or the no-colour profile.
  std::string SgrParams(ColorProfile profile, bool background) const;

  // Index256 is the nearest entry of the 256-colour palette (16 to 255);
  // Index16 the nearest of the 16 basic colours (0 to 15).
  int Index256() const;
  int Index16() const;

  friend constexpr bool operator==(const Color&, const Color&) = default;

 private:
  static constexpr int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  constexpr void Parse(std::string_view hex) {
    if (hex.size() != 7 && hex.size() != 4) return;
    if (hex[0] != '#') return;
    int d[6] = {};
    size_t n = hex.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      d[i] = Digit(hex[i + 1]);
      if (d[i] < 0) return;
    }
    if (n == 6) {
      r_ = static_cast<uint8_t>(d[0] * 16 + d[1]);
      g_ = static_cast<uint8_t>(d[2] * 16 + d[3]);
      b_ = static_cast<uint8_t>(d[4] * 16 + d[5]);
    } else {
      r_ = static_cast<uint8_t>(d[0] * 17);
      g_ = static_cast<uint8_t>(d[1] * 17);
      b_ = static_cast<uint8_t>(d[2] * 17);
    }
    valid_ = true;
  }

  bool valid_ = false;
  uint8_t r_ = 0, g_ = 0, b_ = 0;
};

}  // namespace orvik::tui
