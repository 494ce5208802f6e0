// Package pathutil turns untrusted names (connector names, profile names)
// into one safe file-name segment.
#pragma once

#include <string>
#include <string_view>

namespace orvik::pathutil {

// SafeSegment keeps the bytes A–Z, a–z, 0–9, "-", "_" and "." and turns
// every other byte into "_" (so a character of several UTF-8 bytes becomes
// that many "_"). With collapse_dots, each ".." (left to right, without
// overlap) becomes "__", and a result made only of dots gets "_" in front,
// so the result is never "." or "..". The result never holds "/" and is
// empty only for an empty input.
std::string SafeSegment(std::string_view name, bool collapse_dots);

}  // namespace orvik::pathutil
