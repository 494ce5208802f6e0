/*
 * Reads and edits an agent's server list in its own JSON or JSONC text, leaving the surrounding
 * text alone. `ReadList` validates the document and maps each member of the list key to its raw
 * value text and its command. `editNativeJSON` deletes the gateway's own entry, can restore
 * members from backups that the current list lacks, and re-reads the result before returning it.
 * `nativeEntries` and `editNative` dispatch on format to the TOML, YAML or JSON variant.
 */
#include "src/clients/native_edit.h"

#include <set>

#include "lib/base/strings.h"
#include "lib/json/text.h"

namespace orvik::clients {
namespace {

// Only space, tab, CR and LF count as blank, so an empty or whitespace-only file reads as an empty
// list instead of a parse error.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

json::TextOptions OptionsOf(const nativeEditParams& p) { return p.withComments ? json::kJSONC : json::kStrict; }

// ListMembers returns the members of the list key's object with their raw
// value text (a later duplicate wins); nullopt when the key is absent.
struct ListMember {
  nativeEntry entry;
  std::string raw;
};

// Validation comes before the lookup, with the message matching the dialect. Blank data and an
// absent list key both give an empty map. A list key holding anything but an object is an error.
base::Result<std::map<std::string, ListMember>> ReadList(const nativeEditParams& p, std::string_view data) {
  std::map<std::string, ListMember> out;
  if (Blank(data)) return out;
  if (p.withComments) {
    if (!json::ValidJSONC(data)) return base::New("config is not valid JSONC");
  } else if (!json::Validate(data, json::kStrict)) {
    return base::New("config is not valid JSON");
  }
  auto doc = json::TextDocument::Open(data, OptionsOf(p));
  if (!doc) return base::New(p.withComments ? "config is not valid JSONC" : "config is not valid JSON");
  auto list = doc->Find(json::EscapePathKey(p.listKey));
  if (!list) return list.error();
  if (!*list) return out;
  if ((*list)->type != json::Type::kObject) return base::Errorf("{} is not an object", p.listKey);
  for (const auto& m : doc->Members(**list)) {
    ListMember lm;
    lm.raw = std::string(doc->Raw(m.value));
    // With commandIsList, the command is the first array element: "command": ["npx", "x"] yields
    // "npx". A non-string or missing command, or a member that is not an object, leaves Command
    // empty while the raw text is still kept.
    std::string field_path = json::EscapePathKey(p.commandField) + (p.commandIsList ? ".0" : "");
    if (m.value.type == json::Type::kObject) {
      // Find on the member's own text: the member is addressed by its node,
      // not by name, so duplicate names cannot mix up their commands.
      auto sub = json::TextDocument::Open(doc->Raw(m.value), OptionsOf(p));
      if (sub) {
        auto cmd = sub->Find(field_path);
        if (cmd && *cmd && (*cmd)->type == json::Type::kString) {
          auto v = sub->Decode(**cmd);
          if (v && v->IsString()) lm.entry.Command = v->AsString();
        }
      }
    }
    out[m.name] = std::move(lm);
  }
  return out;
}

}  // namespace

// Returns the same members as `ReadList` without their raw text.
base::Result<std::map<std::string, nativeEntry>> nativeJSONEntries(const nativeEditParams& p, std::string_view data) {
  auto list = ReadList(p, data);
  if (!list) return list.error();
  std::map<std::string, nativeEntry> out;
  for (auto& [name, m] : *list) out[name] = m.entry;
  return out;
}

bool jsoncTriviaOnly(std::string_view b) {
  size_t i = 0;
  while (i < b.size()) {
    char c = b[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < b.size() && b[i + 1] == '/') {
      size_t nl = b.find('\n', i);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < b.size() && b[i + 1] == '*') {
      size_t close = b.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
      continue;
    }
    return false;
  }
  return true;
}

// After a member is deleted, a JSONC list can be left as {"a": 1, }. This finds the last comma
// before the list object's closing brace and drops it only when nothing but trivia follows. On any
// other shape, or if the text will not parse, the input is returned unchanged.
std::string stripJSONCObjectTrailingComma(std::string_view list_key, std::string_view data) {
  auto doc = json::TextDocument::Open(data, json::kJSONC);
  if (!doc) return std::string(data);
  auto node = doc->Find(json::EscapePathKey(list_key));
  if (!node || !*node || (*node)->type != json::Type::kObject) return std::string(data);
  size_t begin = (*node)->begin, end = (*node)->end;
  size_t last = end;
  while (last > begin) {
    char c = data[last - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --last;
  }
  if (last == begin || data[last - 1] != '}') return std::string(data);
  size_t brace = last - 1;
  size_t comma = data.substr(begin, brace - begin).rfind(',');
  if (comma == std::string_view::npos) return std::string(data);
  comma += begin;
  if (!jsoncTriviaOnly(data.substr(comma + 1, brace - comma - 1))) return std::string(data);
  std::string out(data.substr(0, comma));
  out.append(data.substr(comma + 1));
  return out;
}

// Wraps the optional single backup into a list of zero or one backups.
base::Result<nativeEdit> editNativeJSON(const nativeEditParams& p, std::string_view current,
                                        std::optional<std::string_view> backup) {
  return editNativeJSON(p, current, backup ? nativeBackups{*backup} : nativeBackups{});
}

base::Result<nativeEdit> editNativeJSON(const nativeEditParams& p, std::string_view current,
                                        const nativeBackups& backups) {
  auto entries = ReadList(p, current);
  if (!entries) return entries.error();
  auto gw = entries->find(kOrvikServerName);
  // Without a gateway entry whose command is the gateway's, the text comes back as it was, marked
  // unchanged, with nothing restored, and the backups are not read.
  if (gw == entries->end() || !isOrvikCommand(gw->second.entry.Command)) {
    return nativeEdit{std::string(current), false, 0, {}};
  }
  std::string list_path = json::EscapePathKey(p.listKey);
  auto removed = json::Delete(current, list_path + "." + json::EscapePathKey(kOrvikServerName), OptionsOf(p));
  if (!removed) return base::Wrap(removed.error(), "remove Orvik entry");
  nativeEdit edit{std::move(*removed), true, 0, {}};
  if (!backups.empty()) {
    // For JSONC, a dangling comma is stripped first so that the re-read and the inserts below
    // start from a list without one.
    if (p.withComments) edit.Data = stripJSONCObjectTrailingComma(p.listKey, edit.Data);
    auto now = ReadList(p, edit.Data);
    if (!now) return base::Wrap(now.error(), "edited config is invalid");
    std::set<std::string> names;
    for (const auto& [name, m] : *now) names.insert(name);
    // Backups are applied in order, and each supplies only names that neither the current list nor
    // an earlier backup holds. For example, with current {x}, backup 1 {x,y} and backup 2 {y,z}: y
    // comes from backup 1 and z from backup 2, giving per-backup counts [1,1] and a total of 2.
    for (std::string_view backup : backups) {
      auto from = ReadList(p, backup);
      if (!from) return from.error();
      int supplied = 0;
      for (const auto& [name, m] : *from) {  // std::map: byte order of names
        if (names.count(name)) continue;
        if (name == kOrvikServerName && isOrvikCommand(m.entry.Command)) continue;
        // Refuses to write a member without value text rather than inserting an empty value.
        if (m.raw.empty()) return base::Errorf("backup entry {} has no complete native value", base::Quote(name));
        auto set = json::SetRaw(edit.Data, list_path + "." + json::EscapePathKey(name), m.raw, OptionsOf(p));
        if (!set) return base::Wrapf(set.error(), "restore native entry {}", base::Quote(name));
        edit.Data = std::move(*set);
        names.insert(name);
        ++supplied;
      }
      edit.RestoredPerBackup.push_back(supplied);
      edit.RestoredCount += supplied;
    }
  }
  // The final re-read guarantees the caller never receives invalid text or text that still holds
  // the gateway entry.
  auto check = ReadList(p, edit.Data);
  if (!check) return base::Wrap(check.error(), "edited config is invalid");
  if (auto left = check->find(kOrvikServerName); left != check->end() && isOrvikCommand(left->second.entry.Command)) {
    return base::New(kStillHoldsGateway);
  }
  return edit;
}

base::Result<std::map<std::string, nativeEntry>> nativeEntries(const nativeEditSpec& spec, std::string_view data) {
  // kJSON falls through to the JSON reader after the switch, as does any value the switch does not
  // list.
  switch (spec.format) {
    case nativeFormat::kTOML:
      return nativeTOMLEntries(spec.params, data);
    case nativeFormat::kYAML:
      return nativeYAMLEntries(spec.params, data);
    case nativeFormat::kJSON:
      break;
  }
  return nativeJSONEntries(spec.params, data);
}

base::Result<nativeEdit> editNative(const nativeEditSpec& spec, std::string_view current, const nativeBackups& backups) {
  switch (spec.format) {
    case nativeFormat::kTOML:
      return editNativeTOML(spec.params, current, backups);
    case nativeFormat::kYAML:
      return editNativeYAML(spec.params, current, backups);
    case nativeFormat::kJSON:
      break;
  }
  return editNativeJSON(spec.params, current, backups);
}

// Every name except the gateway's own entry; a user's server named `orvik` with another command is
// still restorable.
std::set<std::string> restorableServerNames(const std::map<std::string, nativeEntry>& entries) {
  std::set<std::string> out;
  for (const auto& [name, e] : entries) {
    if (name == kOrvikServerName && isOrvikCommand(e.Command)) continue;
    out.insert(name);
  }
  return out;
}

}  // namespace orvik::clients
