// The TOML edit of agent files: the reader decides which servers exist, a
// line scanner decides where their tables lie in the text.
#include <algorithm>

#include "lib/base/strings.h"
#include "lib/toml/toml.h"
#include "src/clients/native_edit.h"

namespace orvik::clients {
namespace {

// The key appended to a header line to learn which table the header opens.
constexpr std::string_view kMarker = "__orvik_uninstall_marker";

// Only space, tab, LF and CR count, and empty input is blank, so nativeTOMLEntries can return no
// servers without parsing.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Also trims form feed and vertical tab, which Blank does not accept.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Looks for the marker set to true at any depth, so a nested header such as [mcp_servers.x.env] is
// still traced back to server x.
bool containsTOMLMarker(const toml::Table& t) {
  for (const auto& [k, v] : t) {
    if (k == kMarker && v.IsBoolean() && v.AsBoolean()) return true;
    if (v.IsTable() && containsTOMLMarker(v.AsTable())) return true;
  }
  return false;
}

// Backslashes directly before pos, counted back to from.
size_t BackslashesBefore(std::string_view s, size_t pos, size_t from) {
  // Stops at from, so bytes before the string never count; for a\\" with pos at the quote the
  // count is 2, which is even, so the quote is not escaped.
  size_t n = 0;
  while (pos > from + n && s[pos - 1 - n] == '\\') ++n;
  return n;
}

}  // namespace

// One entry per member of the list table. A missing list key gives none, a member that is not a
// table fails the whole read, and a command that is missing or not a string leaves Command empty.
base::Result<std::map<std::string, nativeEntry>> nativeTOMLEntries(const nativeEditParams& p, std::string_view data) {
  std::map<std::string, nativeEntry> out;
  if (Blank(data)) return out;
  auto doc = toml::Parse(data);
  if (!doc) return base::Wrap(doc.error(), "config is not valid TOML");
  const toml::Value* list = toml::Find(*doc, p.listKey);
  if (!list) return out;
  if (!list->IsTable()) return base::Errorf("{} is not a table", p.listKey);
  for (const auto& [name, v] : list->AsTable()) {
    if (!v.IsTable()) return base::Errorf("server {} is not a table", base::Quote(name));
    nativeEntry e;
    if (const toml::Value* cmd = toml::Find(v.AsTable(), p.commandField); cmd && cmd->IsString()) {
      e.Command = cmd->AsString();
    }
    out[name] = std::move(e);
  }
  return out;
}

// Only multi-line strings carry over to the next line. An unclosed single-line string ends with
// its line, and a '#' outside any string ends the scan with the state unchanged.
tomlStringState advanceTOMLStringState(std::string_view line, tomlStringState state) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    switch (state) {
      case tomlStringState::kOutside: {
        char c = line[i];
        if (c == '#') return state;
        if (line.substr(i, 3) == "\"\"\"") {
          state = tomlStringState::kMultiBasic;
          i += 3;
        } else if (line.substr(i, 3) == "'''") {
          state = tomlStringState::kMultiLiteral;
          i += 3;
        } else if (c == '"') {
          size_t j = i + 1;
          while (j < n && !(line[j] == '"' && BackslashesBefore(line, j, i + 1) % 2 == 0)) ++j;
          i = j < n ? j + 1 : n;
        } else if (c == '\'') {
          size_t j = line.find('\'', i + 1);
          i = j == std::string_view::npos ? n : j + 1;
        } else {
          ++i;
        }
        break;
      }
      case tomlStringState::kMultiBasic:
        // One backslash before the triple quote escapes it and keeps the string open; two escape
        // each other and it closes.
        if (line.substr(i, 3) == "\"\"\"" && BackslashesBefore(line, i, 0) % 2 == 0) {
          state = tomlStringState::kOutside;
          i += 3;
        } else {
          ++i;
        }
        break;
      case tomlStringState::kMultiLiteral:
        if (line.substr(i, 3) == "'''") {
          state = tomlStringState::kOutside;
          i += 3;
        } else {
          ++i;
        }
        break;
    }
  }
  return state;
}

// Parses the line with a marker assignment appended. A line that fails to parse, such as an array
// element like ["a", 1], is no header. An array-of-tables header counts as a header of no server.
// Otherwise the header belongs to the server whose table received the marker; a header of the list
// table itself belongs to none.
std::pair<std::string, bool> tomlServerNameFromHeader(std::string_view trimmed_line, std::string_view list_key) {
  std::string probe(trimmed_line);
  probe += "\n";
  probe += kMarker;
  probe += " = true\n";
  auto doc = toml::Parse(probe);
  if (!doc) return {"", false};
  if (trimmed_line.substr(0, 2) == "[[") return {"", true};
  const toml::Value* list = toml::Find(*doc, list_key);
  if (list && list->IsTable()) {
    for (const auto& [name, v] : list->AsTable()) {
      if (v.IsTable() && containsTOMLMarker(v.AsTable())) return {name, true};
    }
  }
  return {"", true};
}

// Each section runs from its header to the next header of any kind, or to the end of the data. A
// comment just before a header therefore belongs to the section above it, and a server spread over
// several tables gets several spans, in file order.
std::map<std::string, std::vector<byteSpan>> tomlServerSections(std::string_view data, std::string_view list_key) {
  struct header {
    size_t start;
    std::string name;
  };
  std::vector<header> headers;
  tomlStringState state = tomlStringState::kOutside;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    // Uses the state at the start of the line, so header-like lines inside triple quotes are
    // skipped.
    if (state == tomlStringState::kOutside) {
      std::string_view trimmed = TrimSpace(line);
      if (!trimmed.empty() && trimmed.front() == '[') {
        auto [name, is_header] = tomlServerNameFromHeader(trimmed, list_key);
        if (is_header) headers.push_back({pos, std::move(name)});
      }
    }
    state = advanceTOMLStringState(line, state);
    pos = end;
  }
  std::map<std::string, std::vector<byteSpan>> out;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].name.empty()) continue;
    size_t end = i + 1 < headers.size() ? headers[i + 1].start : data.size();
    out[headers[i].name].push_back({headers[i].start, end});
  }
  return out;
}

std::string removeByteSpans(std::string_view data, std::vector<byteSpan> spans) {
  // One forward pass over spans sorted by start. For 0123456789 with {6,8},{1,3},{2,4},{9,20} it
  // drops 12 and 67, skips {2,4} as overlapping and {9,20} as past the end, and gives 034589.
  std::sort(spans.begin(), spans.end(), [](const byteSpan& a, const byteSpan& b) { return a.start < b.start; });
  std::string out;
  out.reserve(data.size());
  size_t copied = 0;  // everything before this offset is copied or skipped
  for (const auto& s : spans) {
    if (s.start < copied || s.end < s.start || s.end > data.size()) continue;
    out.append(data.substr(copied, s.start - copied));
    copied = s.end;
  }
  out.append(data.substr(copied));
  return out;
}

base::Result<nativeEdit> editNativeTOML(const nativeEditParams& p, std::string_view current,
                                        std::optional<std::string_view> backup) {
  return editNativeTOML(p, current, backup ? nativeBackups{*backup} : nativeBackups{});
}

base::Result<nativeEdit> editNativeTOML(const nativeEditParams& p, std::string_view current,
                                        const nativeBackups& backups) {
  auto entries = nativeTOMLEntries(p, current);
  if (!entries) return entries.error();
  // Only an entry under kOrvikServerName with a command that isOrvikCommand accepts is the
  // gateway. Any other file comes back unchanged, and its backups are not read.
  auto gw = entries->find(kOrvikServerName);
  if (gw == entries->end() || !isOrvikCommand(gw->second.Command)) {
    return nativeEdit{std::string(current), false, 0, {}};
  }
  auto sections = tomlServerSections(current, p.listKey);
  auto own = sections.find(kOrvikServerName);
  // A gateway written as an inline table has no header of its own, so there are no bytes to cut.
  if (own == sections.end() || own->second.empty()) {
    return base::New("orvik entry is not represented by native server table sections");
  }
  nativeEdit edit{removeByteSpans(current, own->second), true, 0, {}};
  // The gateway's name is left out, so a backup's orvik entry with a command of its own can still
  // be restored.
  std::set<std::string> names;
  for (const auto& [name, e] : *entries) {
    if (name != kOrvikServerName) names.insert(name);
  }
  for (std::string_view b : backups) {
    auto from = nativeTOMLEntries(p, b);
    if (!from) return from.error();
    auto from_sections = tomlServerSections(b, p.listKey);
    int supplied = 0;
    // A name restored from a newer backup is already in names, so an older backup never supplies
    // it again.
    for (const auto& [name, e] : *from) {  // std::map: byte order of names
      if (names.count(name)) continue;
      if (name == kOrvikServerName && isOrvikCommand(e.Command)) continue;
      auto spans = from_sections.find(name);
      if (spans == from_sections.end() || spans->second.empty()) {
        return base::Errorf("backup entry {} is not represented by native server table sections", base::Quote(name));
      }
      // Starts the appended header on a line of its own when the text so far lacks a final
      // newline.
      if (!edit.Data.empty() && edit.Data.back() != '\n') edit.Data += '\n';
      for (const auto& s : spans->second) {
        edit.Data.append(b.substr(s.start, s.end - s.start));
        if (edit.Data.back() != '\n') edit.Data += '\n';
      }
      names.insert(name);
      ++supplied;
    }
    edit.RestoredPerBackup.push_back(supplied);
    edit.RestoredCount += supplied;
  }
  // A cut that leaves a broken value behind, such as a list split by a bracketed line, fails when
  // the result is parsed again here.
  auto check = nativeTOMLEntries(p, edit.Data);
  if (!check) return base::Wrap(check.error(), "edited config is invalid");
  // An orvik entry that restorableServerNames leaves out is still the gateway's.
  if (!restorableServerNames(*check).count(kOrvikServerName) && check->count(kOrvikServerName)) {
    return base::New(kStillHoldsGateway);
  }
  return edit;
}

}  // namespace orvik::clients
