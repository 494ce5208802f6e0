/*
 * Cleans the names and versions an agent reports about itself and maps a name to a ClientType.
 * Both paths decode UTF-8 into code points, classify or lower-case each with utf8proc, trim with
 * the same white-space set and encode back with base::AppendRune. Sanitizing also applies NFKC and
 * drops control, format, surrogate, private-use and unassigned characters. The lookup only trims
 * and lower-cases before matching a fixed table.
 */
#include "src/clients/reported_name.h"

#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "lib/base/strings.h"

namespace orvik::clients {
namespace {

// These are the code points with Unicode's White_Space property; the range 0x2000 to 0x200A holds
// the typographic spaces.
bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    out.push_back(r.value);
    i += r.size;
  }
  return out;
}

std::string NFKC(const std::string& valid) {
  utf8proc_uint8_t* mapped = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  if (mapped == nullptr) return valid;  // cannot happen for valid UTF-8; keep the text rather than lose it
  std::string out(reinterpret_cast<char*>(mapped));
  // utf8proc allocates its result with malloc, so it is released with free after the copy.
  std::free(mapped);
  return out;
}

}  // namespace

std::string SanitizeReportedName(std::string_view text) {
  if (text.empty()) return "";
  // A NUL would end the C string handed to utf8proc early; it is a Cc
  // character that is dropped anyway.
  std::string valid;
  for (char c : base::ToValidUTF8(text)) {
    if (c != '\0') valid.push_back(c);
  }
  // NFKC runs before the filter, so compatibility forms turn into plain text first: full-width
  // letters become ASCII and the "fi" ligature becomes "fi".
  std::u32string runes = Decode(NFKC(valid));
  std::u32string kept;
  for (char32_t r : runes) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
      // Line breaks and tabs are Cc, so they vanish rather than being trimmed: "Claude\nDesktop"
      // gives "ClaudeDesktop".
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN:
        continue;
      default:
        kept.push_back(r);
    }
    // The limit counts kept characters, not bytes, and comes before trimming, so the result can be
    // shorter. For 127 "a" plus "   bbb", the cut keeps the a's and one space, and the trim leaves
    // 127 characters.
    if (kept.size() == 128) break;
  }
  size_t begin = 0, end = kept.size();
  while (begin < end && IsWhiteSpace(kept[begin])) ++begin;
  while (end > begin && IsWhiteSpace(kept[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) base::AppendRune(out, kept[i]);
  return out;
}

std::optional<ClientType> ClientTypeForReportedName(std::string_view name) {
  // The transparent std::less<> comparator allows heterogeneous lookup. All keys are lower-case,
  // so only a lowered name can match.
  static const std::map<std::string, ClientType, std::less<>> kTable = {
      {"claude-ai", "claude_desktop"},    {"claude-desktop", "claude_desktop"},
      {"claude_desktop", "claude_desktop"}, {"claude-code", "claude_code"},
      {"claude_code", "claude_code"},      {"cursor", "cursor"},
      {"cursor-vscode", "cursor"},         {"cursor_vscode", "cursor"},
      {"cursor-cli", "cursor"},            {"cursor_cli", "cursor"},
      {"codex", "codex"},                  {"codex-mcp-client", "codex"},
      {"codex_mcp_client", "codex"},       {"grok", "grok"},
      {"grok-build", "grok"},              {"grok_build", "grok"},
      {"vscode", "vscode"},                {"vscode-copilot", "vscode"},
      {"vscode_copilot", "vscode"},        {"vs-code", "vscode"},
      {"visual studio code", "vscode"},    {"visual-studio-code", "vscode"},
      {"cline", "cline"},                  {"claude-dev", "cline"},
      {"claude_dev", "cline"},             {"windsurf", "windsurf"},
      {"goose", "goose"},                  {"goose-cli", "goose"},
      {"goose_cli", "goose"},              {"opencode", "opencode"},
      {"gemini", "gemini"},                {"gemini-cli", "gemini"},
      {"gemini_cli", "gemini"},            {"antigravity", "antigravity"},
      {"agy", "antigravity"},              {"roocode", "roocode"},
      {"roo-code", "roocode"},             {"roo_code", "roocode"},
      {"roo-cline", "roocode"},            {"roo_cline", "roocode"},
      {"amazonq", "amazonq"},              {"amazon-q", "amazonq"},
      {"amazon_q", "amazonq"},             {"lmstudio", "lmstudio"},
      {"lm-studio", "lmstudio"},           {"lm_studio", "lmstudio"},
      {"ona", "ona"},                      {"hermes", "hermes"},
      {"zed", "zed"},
  };
  if (name.empty()) return std::nullopt;
  // Trimmed of Unicode white space and lower-cased by Unicode's simple
  // mapping (so the Kelvin sign is a "k" and a dotted capital I an "i").
  std::u32string runes = Decode(name);
  size_t begin = 0, end = runes.size();
  while (begin < end && IsWhiteSpace(runes[begin])) ++begin;
  while (end > begin && IsWhiteSpace(runes[end - 1])) --end;
  std::string lowered;
  for (size_t i = begin; i < end; ++i) {
    base::AppendRune(lowered, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(runes[i]))));
  }
  auto it = kTable.find(lowered);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvik::clients
