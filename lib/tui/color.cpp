/*
 * Maps a parsed RGB colour to what a terminal profile can show, then formats the SGR parameters
 * for it. The three forms are the exact 24-bit value, the nearest xterm 256-colour entry (cube or
 * grey ramp) and the nearest of the 16 basic colours. SgrParams is the entry point, and Index256
 * and Index16 feed it.
 */
#include "lib/tui/color.h"

#include <fmt/core.h>

#include <array>
#include <cstdlib>

namespace orvik::tui {

namespace {

// These are the six channel levels of the 6×6×6 colour cube at palette entries 16 to 231.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// The usual xterm defaults of the 16 basic colours.
constexpr std::array<std::array<int, 3>, 16> kBasic = {{
    {0, 0, 0}, {128, 0, 0}, {0, 128, 0}, {128, 128, 0},
    {0, 0, 128}, {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
    {0, 0, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

int Dist2(int r1, int g1, int b1, int r2, int g2, int b2) {
  int dr = r1 - r2, dg = g1 - g2, db = b1 - b2;
  return dr * dr + dg * dg + db * db;
}

// Ties go to the lower level, because only a strictly closer level replaces best: 115 is 20 from
// both 95 and 135 and gives index 1.
int NearestLevel(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  }
  return best;
}

}  // namespace

std::string_view Name(ColorProfile profile) {
  switch (profile) {
    case ColorProfile::kNoColor: return "none";
    case ColorProfile::kANSI: return "ansi";
    case ColorProfile::kANSI256: return "ansi256";
    case ColorProfile::kTrueColor: return "truecolor";
  }
  return "none";
}

std::string Color::Hex() const {
  if (!valid_) return "";
  return fmt::format("#{:02X}{:02X}{:02X}", r_, g_, b_);
}

int Color::Index256() const {
  int ri = NearestLevel(r_), gi = NearestLevel(g_), bi = NearestLevel(b_);
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int cube_d = Dist2(r_, g_, b_, kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]);
  // The grey ramp 232..255 runs from 8 to 238 in steps of 10.
  int avg = (r_ + g_ + b_) / 3;
  // This rounds to the nearest ramp step: an avg of 128 gives (128-8+5)/10 = 12, which is grey
  // 128. Anything past 238 clamps to step 23.
  int gi2 = avg < 8 ? 0 : (avg - 8 + 5) / 10;
  if (gi2 > 23) gi2 = 23;
  int grey = 8 + 10 * gi2;
  int grey_d = Dist2(r_, g_, b_, grey, grey, grey);
  // For #808080 the nearest cube entry is 135 per channel (index 102, distance 147), but the ramp
  // hits 128 exactly, so 244 wins. An exact tie goes to the cube.
  return grey_d < cube_d ? 232 + gi2 : cube;
}

int Color::Index16() const {
  int best = 0;
  int best_d = Dist2(r_, g_, b_, kBasic[0][0], kBasic[0][1], kBasic[0][2]);
  for (int i = 1; i < 16; ++i) {
    int d = Dist2(r_, g_, b_, kBasic[i][0], kBasic[i][1], kBasic[i][2]);
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

std::string Color::SgrParams(ColorProfile profile, bool background) const {
  if (!valid_) return "";
  switch (profile) {
    case ColorProfile::kNoColor:
      return "";
    case ColorProfile::kANSI: {
      int i = Index16();
      // Entries 0-7 use the normal codes and 8-15 the bright ones: #FF0000 is entry 9, so 90 + 9 %
      // 8 = 91.
      int base = background ? (i < 8 ? 40 : 100) : (i < 8 ? 30 : 90);
      return std::to_string(base + (i % 8));
    }
    case ColorProfile::kANSI256:
      return fmt::format("{};5;{}", background ? 48 : 38, Index256());
    case ColorProfile::kTrueColor:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, r_, g_, b_);
  }
  return "";
}

}  // namespace orvik::tui
