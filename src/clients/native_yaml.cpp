// The YAML edit of agent files, on a node tree that keeps comments, key
// order and scalar styles.
#include <algorithm>

#include "lib/base/strings.h"
#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"
#include "src/clients/native_edit.h"

namespace orvik::clients {
namespace {

// True for an empty string too, so an empty file and one of only spaces, tabs and line breaks take
// the same path; a file holding a comment is not blank.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// parseNativeYAML is the document; its root is children[0], a mapping.
base::Result<yaml::Node> parseNativeYAML(std::string_view data) {
  // A blank config becomes a document with an empty mapping root, so every caller can still index
  // children[0].
  if (Blank(data)) {
    yaml::Node root = yaml::Node::Mapping();
    root.tag = std::string(yaml::kMapTag);
    return yaml::Node::Document(std::move(root));
  }
  auto doc = yaml::Parse(data);
  if (!doc) return base::Wrap(doc.error(), "config is not valid YAML");
  // Anything else fails here, including a file of only comments or one with a list at the root;
  // all later code relies on children[0] being a mapping.
  if (doc->children.size() != 1 || !doc->children[0].IsMapping()) {
    return base::New("YAML document root is not a mapping");
  }
  return doc;
}

// Returns the empty string when the server is not a mapping, or the field is missing or not a
// scalar, so a malformed entry reads as having no command.
std::string CommandOf(const yaml::Node& server, const std::string& field) {
  if (!server.IsMapping()) return "";
  const yaml::Node* cmd = server.Find(field);
  if (!cmd || !cmd->IsScalar()) return "";
  return cmd->value;
}

bool IsGatewayPair(const yaml::Node& key, const yaml::Node& value, const std::string& field) {
  return key.IsScalar() && key.value == kOrvikServerName && value.IsMapping() &&
         isOrvikCommand(CommandOf(value, field));
}

// cloneYAMLNode: yaml::Node is a value type whose copy is deep (an alias
// keeps sharing its target), which is the copy a restored server needs.
yaml::Node cloneYAMLNode(const yaml::Node& n) { return n; }

}  // namespace

base::Result<std::map<std::string, nativeEntry>> nativeYAMLEntries(const nativeEditParams& p, std::string_view data) {
  auto doc = parseNativeYAML(data);
  if (!doc) return doc.error();
  const yaml::Node& root = doc->children[0];
  std::map<std::string, nativeEntry> out;
  const yaml::Node* list = root.Find(p.listKey);
  if (!list) return out;
  if (!list->IsMapping()) return base::Errorf("{} is not a mapping", p.listKey);
  // A mapping's children alternate key and value, so pairs are visited two at a time.
  for (size_t i = 0; i + 1 < list->children.size(); i += 2) {
    const yaml::Node& key = list->children[i];
    // Every non-scalar key collapses to the empty name.
    std::string name = key.IsScalar() ? key.value : "";
    // The first pair of a name is the one a reader of the file sees.
    out.emplace(std::move(name), nativeEntry{CommandOf(list->children[i + 1], p.commandField)});
  }
  return out;
}

base::Result<nativeEdit> editNativeYAML(const nativeEditParams& p, std::string_view current,
                                        std::optional<std::string_view> backup) {
  return editNativeYAML(p, current, backup ? nativeBackups{*backup} : nativeBackups{});
}

base::Result<nativeEdit> editNativeYAML(const nativeEditParams& p, std::string_view current,
                                        const nativeBackups& backups) {
  auto doc = parseNativeYAML(current);
  if (!doc) return doc.error();
  yaml::Node* list = doc->children[0].Find(p.listKey);
  // Data is the caller's own text, not re-emitted YAML, so a file without the gateway comes back
  // byte for byte.
  nativeEdit unchanged{std::string(current), false, 0, {}};
  if (!list) return unchanged;
  if (!list->IsMapping()) return base::Errorf("{} is not a mapping", p.listKey);
  int at = list->KeyIndex(kOrvikServerName);
  // If the key found is not the gateway pair, nothing changes and no backup is read. One example
  // is a user's own server of that name with another command.
  if (at < 0 || !IsGatewayPair(list->children[at], list->children[at + 1], p.commandField)) return unchanged;
  list->children.erase(list->children.begin() + at, list->children.begin() + at + 2);

  // These are the names left after the removal. A backup entry never replaces one of them, and
  // each restored name joins the set so later backups cannot add it again.
  std::set<std::string> names;
  for (size_t i = 0; i < list->children.size(); i += 2) {
    if (list->children[i].IsScalar()) names.insert(list->children[i].value);
  }
  nativeEdit edit{"", true, 0, {}};
  // Backups are walked in the order given, so the first one to hold a name wins. In the test,
  // current {b, gateway}, newest {c} and older {c, a, orvik, b, d, d}: newest supplies c, older
  // supplies a and the first d, so RestoredPerBackup is {1, 2} and RestoredCount is 3.
  for (std::string_view b : backups) {
    auto from = parseNativeYAML(b);
    if (!from) return from.error();
    const yaml::Node* blist = from->children[0].Find(p.listKey);
    int supplied = 0;
    if (blist && !blist->IsMapping()) return base::Errorf("backup {} is not a mapping", p.listKey);
    if (blist) {
      for (size_t i = 0; i + 1 < blist->children.size(); i += 2) {
        const yaml::Node& key = blist->children[i];
        const yaml::Node& value = blist->children[i + 1];
        if (!key.IsScalar() || names.count(key.value)) continue;
        // A backup's own gateway entry is never restored.
        if (IsGatewayPair(key, value, p.commandField)) continue;
        list->AppendPair(cloneYAMLNode(key), cloneYAMLNode(value));
        names.insert(key.value);
        ++supplied;
      }
    }
    edit.RestoredPerBackup.push_back(supplied);
    edit.RestoredCount += supplied;
  }
  auto text = yaml::Emit(*doc);
  if (!text) return base::Wrap(text.error(), "encode edited YAML");
  // The emitted text is read back through the same reader the callers use, which also proves it
  // parses.
  auto check = nativeYAMLEntries(p, *text);
  if (!check) return base::Wrap(check.error(), "edited config is invalid");
  // Fails when another pair named kOrvikServerName survived the single removal, as in a file
  // listing the gateway twice, unless restorableServerNames of the edited entries still lists that
  // name.
  if (!restorableServerNames(*check).count(kOrvikServerName) && check->count(kOrvikServerName)) {
    return base::New(kStillHoldsGateway);
  }
  edit.Data = std::move(*text);
  return edit;
}

}  // namespace orvik::clients
