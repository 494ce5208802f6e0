/*
 * Maps each disallowed byte to "_", then optionally rewrites dot pairs so the result can never be
 * "." or "..".
 */
#include "src/pathutil/pathutil.h"

namespace orvik::pathutil {

namespace {

bool Kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::string SafeSegment(std::string_view name, bool collapse_dots) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) out += Kept(c) ? c : '_';
  if (!collapse_dots || out.empty()) return out;
  std::string collapsed;
  collapsed.reserve(out.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) {
    // Pairs are taken left to right without overlap: "..." gives "__." and "...." gives "____".
    if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
      collapsed += "__";
      ++i;
    } else {
      collapsed += out[i];
    }
  }
  // Every ".." pair has been replaced, so only a lone "." can be all dots here; it becomes "_.".
  if (collapsed.find_first_not_of('.') == std::string::npos) collapsed = "_" + collapsed;
  return collapsed;
}

}  // namespace orvik::pathutil
