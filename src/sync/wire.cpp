/*
 * Converts the sync client's request records into JSON objects and turns Hub reply JSON into
 * response records, plus a helper that blanks characters unfit for quoting. Readers never fail: a
 * missing member or one of the wrong type yields an empty string, 0, false, an empty list or the
 * zero time, and array items that are not objects are skipped. Writers leave most optional strings
 * out when they are empty, so on the wire an empty field and an absent member look the same.
 * Guardrail records round-trip: their config and conditions travel as JSON values but are stored
 * as JSON text.
 */
#include "src/sync/wire.h"

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"

namespace orvik::sync::wire {
namespace {

// Keeps empty optional fields out of the object entirely, so the server sees them as absent rather
// than as "".
void setIf(json::Object& o, const char* k, const std::string& v) {
  if (!v.empty()) o.Set(k, v);
}

// Gives "" both when the member is missing and when it holds a non-string such as a number or
// null.
std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->IsString() ? f->AsString() : "";
}

// The returned pointer refers into v, so it is valid only while v lives.
const json::Array* arr(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->IsArray() ? &f->AsArray() : nullptr;
}

// An empty or unparsable timestamp falls back to base::kZeroTime rather than an error.
base::Time timeOf(const json::Value& v, std::string_view k) {
  auto t = base::ParseRFC3339(str(v, k));
  return t ? *t : base::kZeroTime;
}

// rawJSON gives a member as JSON text; absent or null gives "".
std::string rawJSON(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  if (!f || f->IsNull()) return "";
  return json::Write(*f);
}

}  // namespace

// Each double quote, backslash, carriage return and line feed becomes one underscore, so the
// length is kept: the four characters a"b followed by a newline turn into a_b_. Every other byte
// passes through unchanged.
std::string EscapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') out += '_';
    else out += c;
  }
  return out;
}

json::Value ToJSON(const HostInfo& h) {
  json::Object o;
  o.Set("os", h.OS);
  o.Set("arch", h.Arch);
  o.Set("hostname", h.Hostname);
  return o;
}

json::Value ToJSON(const LinkRequest& r) {
  json::Object o;
  o.Set("workspace_id", r.WorkspaceID);
  setIf(o, "gateway_name", r.GatewayName);
  setIf(o, "gateway_type", r.GatewayType);
  setIf(o, "device_user_email", r.DeviceUserEmail);
  setIf(o, "device_user_external_id", r.DeviceUserExternalID);
  // host_info is written only when Host is set.
  if (r.Host) o.Set("host_info", ToJSON(*r.Host));
  return o;
}

json::Value ToJSON(const RegisterRequest& r) {
  json::Object o;
  o.Set("workspace_id", r.WorkspaceID);
  o.Set("name", r.Name);
  setIf(o, "type", r.Type);
  setIf(o, "version", r.Version);
  // A null Settings value leaves the member out instead of sending null.
  if (!r.Settings.IsNull()) o.Set("settings", r.Settings);
  return o;
}

json::Value ToJSON(const DiagnosticsReportRequest& r) {
  json::Object o;
  setIf(o, "trigger", r.Trigger);
  setIf(o, "gateway_id", r.GatewayID);
  setIf(o, "workspace_id", r.WorkspaceID);
  // generated_at is always written, even for a zero time, with nanosecond precision.
  o.Set("generated_at", base::FormatRFC3339Nano(r.GeneratedAt));
  if (!r.Payload.empty()) o.Set("payload", r.Payload);
  return o;
}

LinkResponse LinkResponseFromJSON(const json::Value& v) {
  LinkResponse r;
  r.GatewayID = str(v, "gateway_id");
  // Workspace and Organization keep their defaults unless the member is a JSON object.
  if (const auto* w = v.Find("workspace"); w && w->IsObject())
    r.Workspace = WorkspaceInfo{str(*w, "id"), str(*w, "name"), str(*w, "slug")};
  if (const auto* w = v.Find("organization"); w && w->IsObject())
    r.Organization = OrganizationInfo{str(*w, "id"), str(*w, "name"), str(*w, "slug")};
  r.ProfileID = str(v, "profile_id");
  // An absent version reads as 0.
  r.ProfileVersion = v.GetInt("profile_version").value_or(0);
  if (const auto* a = arr(v, "profile_entries")) {
    for (const auto& e : *a) {
      // Entries that are not objects are dropped, so ProfileEntries can be shorter than the array.
      if (!e.IsObject()) continue;
      ResolvedProfileEntry p{.Name = str(e, "name"), .URL = str(e, "url"), .Source = str(e, "source"),
                             .ClientID = str(e, "client_id"), .ServerIdentityID = str(e, "server_identity_id"),
                             .Origin = str(e, "origin"), .Enabled = e.GetBool("enabled").value_or(false),
                             .CredentialMode = str(e, "credential_mode"), .ConfigValues = {}};
      if (const auto* cv = arr(e, "config_values"))
        for (const auto& c : *cv)
          if (c.IsObject()) p.ConfigValues.push_back({str(c, "type"), str(c, "name"), str(c, "value")});
      r.ProfileEntries.push_back(std::move(p));
    }
  }
  // config is copied whatever its JSON type, null included; without the member, Config keeps its
  // default.
  if (const auto* c = v.Find("config")) r.Config = *c;
  return r;
}

MeResponse MeResponseFromJSON(const json::Value& v) {
  MeResponse r;
  if (const auto* u = v.Find("user"); u && u->IsObject())
    r.User = MeUser{str(*u, "id"), str(*u, "email"), str(*u, "name"), str(*u, "primary_org_id")};
  if (const auto* a = arr(v, "organizations"))
    for (const auto& o : *a)
      if (o.IsObject()) r.Organizations.push_back({str(o, "id"), str(o, "name"), str(o, "slug")});
  r.PrimaryOrgRole = str(v, "primary_org_role");
  return r;
}

WorkspaceListResponse WorkspaceListFromJSON(const json::Value& v) {
  WorkspaceListResponse r;
  if (const auto* a = arr(v, "workspaces")) {
    for (const auto& w : *a) {
      if (!w.IsObject()) continue;
      WorkspaceDetail d{str(w, "id"), str(w, "name"), str(w, "slug"), str(w, "team_id"), str(w, "team_name"),
                        str(w, "organization_id"), str(w, "org_name"), str(w, "role"), {}};
      if (const auto* g = arr(w, "gateways"))
        for (const auto& b : *g)
          if (b.IsObject())
            d.Gateways.push_back({str(b, "id"), str(b, "name"), str(b, "type"), str(b, "status"), str(b, "last_seen_at")});
      r.Workspaces.push_back(std::move(d));
    }
  }
  return r;
}

GuardrailConfigResponse GuardrailConfigFromJSON(const json::Value& v) {
  GuardrailConfigResponse r;
  // Each counter falls back to 0 on its own when missing; without the object, ConfigVersions keeps
  // its default.
  if (const auto* cv = v.Find("config_versions"); cv && cv->IsObject())
    r.ConfigVersions = {cv->GetInt("org").value_or(0), cv->GetInt("workspace").value_or(0),
                        cv->GetInt("gateway").value_or(0)};
  if (const auto* a = arr(v, "guardrails")) {
    for (const auto& g : *a) {
      if (!g.IsObject()) continue;
      storage::GuardrailConfigRecord rec;
      rec.ID = str(g, "id");
      rec.Name = str(g, "name");
      rec.Description = str(g, "description");
      rec.Slug = str(g, "slug");
      rec.Type = str(g, "type");
      rec.GuardrailType = str(g, "guardrail_type");
      rec.OrganizationID = str(g, "organization_id");
      rec.WorkspaceID = str(g, "workspace_id");
      rec.GatewayID = str(g, "gateway_id");
      rec.Enabled = g.GetBool("enabled").value_or(false);
      rec.EnforcementMode = str(g, "enforcement_mode");
      rec.EvaluatorType = str(g, "evaluator_type");
      // config and conditions are kept as JSON text; absent or null members become "", which
      // ToJSON below turns back into null or leaves out.
      rec.Config = rawJSON(g, "config");
      rec.Conditions = rawJSON(g, "conditions");
      rec.Definition = str(g, "definition");
      rec.DefinitionVersion = str(g, "definition_version");
      rec.CreatedBy = str(g, "created_by");
      rec.SourceScope = str(g, "source_scope");
      rec.CreatedAt = timeOf(g, "created_at");
      rec.UpdatedAt = timeOf(g, "updated_at");
      r.Guardrails.push_back(std::move(rec));
    }
  }
  r.DefinitionDate = str(v, "definition_date");
  // Only governance_posture is read from settings.
  if (const auto* s = v.Find("settings"); s && s->IsObject()) r.Settings.GovernancePosture = str(*s, "governance_posture");
  return r;
}

json::Value ToJSON(const storage::GuardrailConfigRecord& r) {
  json::Object o;
  o.Set("id", r.ID);
  o.Set("name", r.Name);
  o.Set("description", r.Description);
  o.Set("slug", r.Slug);
  o.Set("type", r.Type);
  o.Set("guardrail_type", r.GuardrailType);
  o.Set("organization_id", r.OrganizationID);
  o.Set("workspace_id", r.WorkspaceID);
  o.Set("gateway_id", r.GatewayID);
  o.Set("enabled", r.Enabled);
  o.Set("enforcement_mode", r.EnforcementMode);
  o.Set("evaluator_type", r.EvaluatorType);
  // Stored text that parses is embedded as JSON, text that does not parse is sent as a JSON
  // string, and empty text as null. For example, {"k":1} goes out as an object and abc as the
  // string "abc".
  auto embed = [](const std::string& text) -> json::Value {
    if (text.empty()) return nullptr;
    auto v = json::Parse(text);
    return v ? *v : json::Value(text);
  };
  // config is always present, as null when empty, while conditions is left out when empty.
  o.Set("config", embed(r.Config));
  if (!r.Conditions.empty()) o.Set("conditions", embed(r.Conditions));
  setIf(o, "definition", r.Definition);
  setIf(o, "definition_version", r.DefinitionVersion);
  setIf(o, "created_by", r.CreatedBy);
  setIf(o, "source_scope", r.SourceScope);
  o.Set("created_at", base::FormatRFC3339Nano(r.CreatedAt));
  o.Set("updated_at", base::FormatRFC3339Nano(r.UpdatedAt));
  return o;
}

}  // namespace orvik::sync::wire
