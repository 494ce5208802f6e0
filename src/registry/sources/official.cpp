/*
 * Converts the official MCP registry's server list into ServerEntry values. Search builds a
 * /servers URL with a limit of 20 and an optional search term, fetches and decodes it, and hands
 * it to convertServers, which runs ConvertServer on each item. ConvertServer drops items marked as
 * not the latest version, then decides how the server is reached. The first npm package with stdio
 * transport becomes an npx command with its arguments and environment; otherwise a package or
 * remote URL is used. Get reuses Search with the name and returns the first entry that
 * officialEntryMatchesName accepts.
 */
#include "src/registry/sources/official.h"

#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/json/value.h"
#include "src/registry/endpoints.h"
#include "src/registry/sources/internal/fetch.h"

namespace orvik::registry::sources {
namespace {

// Key inside "_meta" whose presence marks an entry Official and whose isLatest flag can exclude
// the item.
constexpr std::string_view kOfficialMetaKey = "io.modelcontextprotocol.registry/official";

base::Error DecodeError(const base::Error& err) { return base::Wrap(err, "failed to decode response"); }

// ArgumentValue is the value a package argument is given with: its
// `value`, else its `default`.
std::optional<std::string> ArgumentValue(const json::Value& arg) {
  // "value" is tried before "default". A value whose ScalarText is missing or empty falls through
  // to "default".
  for (const char* key : {"value", "default"}) {
    if (const json::Value* v = arg.Find(key)) {
      if (auto text = internal::ScalarText(*v); text && !text->empty()) return text;
    }
  }
  return std::nullopt;
}

// AddPackageArguments appends the package's arguments to the command line:
// a named argument as its flag followed by its value, a positional one as
// its value. An argument without a value that must be given is listed for
// the user to supply; an optional one without a value is left out.
base::Status AddPackageArguments(const json::Value& pkg, ServerEntry& e) {
  auto args = internal::Items(pkg, "packageArguments");
  if (!args) return DecodeError(args.error());
  // For example, {"type":"named","name":"--port","value":"8080"} appends "--port" and then "8080".
  // A positional argument appends only its value, and so does a named one with an empty name.
  // Non-object items are skipped, but a name, type or isRequired that fails to decode fails the
  // whole conversion.
  for (const json::Value* arg : *args) {
    if (!arg->IsObject()) continue;
    auto name = internal::Text(*arg, "name");
    auto type = internal::Text(*arg, "type");
    auto required = internal::Flag(*arg, "isRequired");
    if (!name) return DecodeError(name.error());
    if (!type) return DecodeError(type.error());
    if (!required) return DecodeError(required.error());
    std::optional<std::string> value = ArgumentValue(*arg);
    bool named = *type == "named";
    if (value) {
      if (named && !name->empty()) e.Args.push_back(*name);
      e.Args.push_back(*value);
    } else if (*required) {
      std::string hint = arg->GetString("valueHint");
      // A required argument without a value is listed by its name, or by its valueHint when the
      // name is empty.
      e.RequiredArgs.push_back(!name->empty() ? *name : hint);
    }
  }
  return base::Ok();
}

// AddEnvironment records the values the package reads from its
// environment: required names in order, optional ones with descriptions.
base::Status AddEnvironment(const json::Value& pkg, ServerEntry& e) {
  auto vars = internal::Items(pkg, "environmentVariables");
  if (!vars) return DecodeError(vars.error());
  for (const json::Value* var : *vars) {
    if (!var->IsObject()) continue;
    auto name = internal::Text(*var, "name");
    auto description = internal::Text(*var, "description");
    auto required = internal::Flag(*var, "isRequired");
    if (!name) return DecodeError(name.error());
    if (!description) return DecodeError(description.error());
    if (!required) return DecodeError(required.error());
    // Nameless variables are skipped only after their fields have been decoded, so a malformed one
    // still fails the conversion.
    if (name->empty()) continue;
    if (*required) {
      e.RequiredEnv.push_back(*name);
    } else {
      // OptionalEnv is created on the first optional variable, so it stays unset when there are
      // none. A repeated name keeps the last description.
      if (!e.OptionalEnv) e.OptionalEnv.emplace();
      (*e.OptionalEnv)[*name] = *description;
    }
  }
  return base::Ok();
}

base::Result<std::optional<ServerEntry>> ConvertServer(const json::Value& item) {
  if (!item.IsObject()) return DecodeError(base::New("json: cannot unmarshal into server"));
  auto meta = internal::Member(item, "_meta");
  if (!meta) return DecodeError(meta.error());
  const json::Value* official = nullptr;
  if (*meta) {
    auto o = internal::Member(**meta, kOfficialMetaKey);
    if (!o) return DecodeError(o.error());
    official = *o;
  }
  if (official) {
    const json::Value* is_latest = official->Find("isLatest");
    // Only an explicit false excludes the item; a missing or non-boolean isLatest keeps it.
    if (is_latest && is_latest->IsBool() && !is_latest->AsBool()) return std::optional<ServerEntry>();
  }
  auto server_member = internal::Member(item, "server");
  if (!server_member) return DecodeError(server_member.error());
  // A missing "server" member is read as this empty object.
  static const json::Value empty_object = json::Object{};
  const json::Value& server = *server_member ? **server_member : empty_object;

  ServerEntry e;
  e.Source = "official";
  auto name = internal::Text(server, "name");
  auto description = internal::Text(server, "description");
  auto version = internal::Text(server, "version");
  auto repository = internal::Member(server, "repository");
  auto packages = internal::Items(server, "packages");
  auto remotes = internal::Items(server, "remotes");
  if (!name) return DecodeError(name.error());
  if (!description) return DecodeError(description.error());
  if (!version) return DecodeError(version.error());
  if (!repository) return DecodeError(repository.error());
  if (!packages) return DecodeError(packages.error());
  if (!remotes) return DecodeError(remotes.error());
  e.Name = *name;
  e.DisplayName = formatDisplayName(*name);
  e.Description = *description;
  e.Version = *version;
  // Official depends only on the metadata key being present, not on its content.
  e.Official = official != nullptr;
  if (*repository) e.Repository = (*repository)->GetString("url");

  for (const json::Value* pkg : *packages) {
    if (!pkg->IsObject()) continue;
    auto registry_type = internal::Text(*pkg, "registryType");
    auto identifier = internal::Text(*pkg, "identifier");
    auto transport = internal::Member(*pkg, "transport");
    if (!registry_type) return DecodeError(registry_type.error());
    if (!identifier) return DecodeError(identifier.error());
    if (!transport) return DecodeError(transport.error());
    std::string transport_type = *transport ? (*transport)->GetString("type") : "";
    std::string transport_url = *transport ? (*transport)->GetString("url") : "";
    // The first npm package with stdio transport wins and ends the loop. Its arguments are
    // appended after "-y" and the identifier.
    if (*registry_type == "npm" && transport_type == "stdio") {
      e.Command = "npx";
      e.Args = {"-y", *identifier};
      e.SourceCoordinate = "npm:" + *identifier;
      if (auto st = AddPackageArguments(*pkg, e); !st) return st.error();
      if (auto st = AddEnvironment(*pkg, e); !st) return st.error();
      break;
    }
    // Other packages only contribute a transport URL, and only the first such URL is kept. A URL
    // taken here stays set even if a later package turns out to be the npm stdio one.
    if (!transport_url.empty() && e.Command.empty() && e.URL.empty()) e.URL = transport_url;
  }

  // Remotes are consulted only when no package gave a command or a URL. An "sse" remote is
  // preferred: remotes [A of another type, B of type sse] give B. With no sse remote, the first
  // non-empty URL is used.
  if (e.Command.empty() && e.URL.empty()) {
    std::string first_url;
    for (const json::Value* remote : *remotes) {
      if (!remote->IsObject()) continue;
      std::string url = remote->GetString("url");
      if (url.empty()) continue;
      if (remote->GetString("type") == "sse") {
        e.URL = url;
        break;
      }
      if (first_url.empty()) first_url = url;
    }
    if (e.URL.empty()) e.URL = first_url;
  }
  // Every converted entry is Verified, whether or not it is Official.
  e.Verified = true;
  return std::optional<ServerEntry>(std::move(e));
}

}  // namespace

// The base URL is read from Endpoints() once here; Search strips its trailing slashes on each
// call.
OfficialSource::OfficialSource() : client(internal::NewClient()), baseURL(Endpoints().OfficialAPI) {}

std::shared_ptr<OfficialSource> NewOfficialSource() { return std::make_shared<OfficialSource>(); }

std::string formatDisplayName(std::string_view name) { return FormatDisplayName(name); }

bool officialEntryMatchesName(std::string_view name, const ServerEntry& entry) {
  return EntryMatchesExact(name, entry);
}

// One malformed server fails the whole list, while an item excluded by isLatest is skipped
// silently.
base::Result<std::vector<ServerEntry>> convertServers(const json::Value& answer) {
  if (!answer.IsObject()) return DecodeError(base::New("json: cannot unmarshal into registry answer"));
  auto servers = internal::Items(answer, "servers");
  if (!servers) return DecodeError(servers.error());
  std::vector<ServerEntry> out;
  for (const json::Value* item : *servers) {
    auto entry = ConvertServer(*item);
    if (!entry) return entry.error();
    if (entry->has_value()) out.push_back(std::move(**entry));
  }
  return out;
}

base::Result<std::vector<ServerEntry>> OfficialSource::Search(const base::Context& ctx,
                                                              const std::string& query) const {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // "search" is sent only for a non-empty query, so an empty query lists the first page
  // unfiltered.
  std::map<std::string, std::string> params = {{"limit", "20"}};
  if (!query.empty()) params["search"] = query;
  auto url = internal::WithQuery(base + "/servers", params);
  if (!url) return url.error();
  auto answer = internal::Fetch(ctx, *client, *url);
  if (!answer) return answer.error();
  // A non-200 status is an error carrying the status and the body. Get passes this error on, so a
  // failing registry is an error there rather than a missing entry.
  if (answer->status != 200) return base::Errorf("registry returned status {}: {}", answer->status, answer->body);
  auto doc = internal::DecodeAnswer(answer->body);
  if (!doc) return doc.error();
  return convertServers(*doc);
}

base::Result<std::optional<ServerEntry>> OfficialSource::Get(const base::Context& ctx, const std::string& name) const {
  // Get sees only the at most 20 results Search returns for the name. Matching among them is left
  // to officialEntryMatchesName, and the first accepted entry wins.
  auto entries = Search(ctx, name);
  if (!entries) return entries.error();
  for (auto& e : *entries) {
    if (officialEntryMatchesName(name, e)) return std::optional<ServerEntry>(std::move(e));
  }
  return std::optional<ServerEntry>();
}

}  // namespace orvik::registry::sources
