/*
 * Fetches and vets OAuth discovery documents and performs dynamic client registration through a
 * caller-supplied HTTP client. Both metadata readers go through FetchJSON, which refuses
 * non-secure URLs, non-200 answers, non-JSON media types, oversized bodies and non-object JSON,
 * then copy typed members with GetString and GetStrings before the cross-checks run.
 * CheckSecureURL, built on IsLoopbackHost, is the shared URL rule, while DangerousScheme adds a
 * scheme ban for links. No state is shared between calls.
 */
#include "src/auth/upstreamoauth/metadata.h"

#include <arpa/inet.h>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/json/json.h"

namespace orvik::upstreamoauth {

namespace {

// Cap passed to ReadBody for every fetched or registration body: 1 << 20 bytes, 1 MiB.
constexpr size_t kMaxDocument = 1 << 20;

// Example: "Application/Problem+JSON; charset=utf-8" is lowercased, cut at the semicolon and
// trimmed to "application/problem+json", which the suffix test accepts; an empty header is
// refused.
bool IsJSONMediaType(std::string_view content_type) {
  std::string t = base::ToLowerASCII(content_type);
  size_t semi = t.find(';');
  std::string_view mt = base::TrimSpace(std::string_view(t).substr(0, semi));
  return mt == "application/json" || base::HasSuffix(mt, "+json");
}

// When the parser rejects the URL, the text before the first colon is lowercased and used as the
// scheme, so an unparsable link with one of these schemes is still caught; no colon means no
// scheme and false.
bool DangerousScheme(std::string_view url) {
  auto u = http::ParseURL(base::TrimSpace(url));
  std::string scheme;
  if (u) {
    scheme = u->scheme;
  } else {
    size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    scheme = base::ToLowerASCII(base::TrimSpace(url.substr(0, colon)));
  }
  return scheme == "javascript" || scheme == "data" || scheme == "vbscript";
}

// Absent and JSON null members both leave *out untouched, so the field keeps its default; only a
// present non-string is an error.
base::Status GetString(const json::Value& doc, std::string_view key, std::string* out) {
  const json::Value* v = doc.Find(key);
  if (!v || v->IsNull()) return base::Ok();
  if (!v->IsString()) return base::Errorf("invalid metadata: {} is not a string", key);
  *out = v->AsString();
  return base::Ok();
}

// Items are appended in document order; the first non-string item stops with an error.
base::Status GetStrings(const json::Value& doc, std::string_view key, std::vector<std::string>* out) {
  const json::Value* v = doc.Find(key);
  if (!v || v->IsNull()) return base::Ok();
  if (!v->IsArray()) return base::Errorf("invalid metadata: {} is not a list", key);
  for (const auto& item : v->AsArray()) {
    if (!item.IsString()) return base::Errorf("invalid metadata: {} holds a value that is not a string", key);
    out->push_back(item.AsString());
  }
  return base::Ok();
}

// FetchJSON gets a JSON document: a 200 answer with a JSON media type. The
// status is reported so that callers can tell a missing document.
base::Result<json::Value> FetchJSON(const base::Context& ctx, std::string_view url, http::Client& client,
                                    int* status) {
  // A refusal here happens before any request and leaves *status as the caller set it.
  if (auto st = CheckSecureURL(url); !st) return st.error();
  http::Request req{.method = "GET", .url = std::string(url)};
  req.header.Set("Accept", "application/json");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  *status = (*resp)->status;
  if ((*resp)->status != 200) return base::Errorf("unexpected status {}", (*resp)->Status());
  std::string type = (*resp)->header.Get("Content-Type");
  if (!IsJSONMediaType(type)) return base::Errorf("unexpected content type {}", base::Quote(type));
  auto body = (*resp)->ReadBody(kMaxDocument);
  if (!body) return body.error();
  auto doc = json::Parse(*body);
  if (!doc) return base::Wrap(doc.error(), "invalid metadata");
  // Arrays or scalars at the top level parse as JSON but are refused, since every reader looks
  // members up by key.
  if (!doc->IsObject()) return base::New("invalid metadata: not a JSON object");
  return doc;
}

}  // namespace

// Only literal addresses are parsed; a name other than localhost is not treated as loopback even
// if it resolves to one.
bool IsLoopbackHost(std::string_view hostname) {
  if (base::EqualFold(hostname, "localhost")) return true;
  std::string h(hostname);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Status CheckSecureURL(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u) return base::Wrapf(u.error(), "invalid URL {}", base::Quote(http::RedactURL(url)));
  // A URL with no authority or an empty host is refused before its scheme is looked at.
  if (u->Hostname().empty() || !u->has_authority) {
    return base::Errorf("invalid URL {}: no host", base::Quote(http::RedactURL(url)));
  }
  if (u->scheme == "https") return base::Ok();
  // Plain http is allowed only toward loopback hosts; any other scheme falls through to the error
  // below.
  if (u->scheme == "http" && IsLoopbackHost(u->Hostname())) return base::Ok();
  return base::Errorf("URL {} must use https (or http on a loopback address)", base::Quote(http::RedactURL(url)));
}

base::Status CheckEndpoints(const AuthServerMetadata& m) {
  // Only these four endpoints get the https rule; revocation_endpoint and the documentation links
  // are checked only for forbidden schemes in GetAuthServerMetadata.
  const std::pair<const char*, const std::string*> endpoints[] = {
      {"authorization_endpoint", &m.authorization_endpoint},
      {"token_endpoint", &m.token_endpoint},
      {"registration_endpoint", &m.registration_endpoint},
      {"introspection_endpoint", &m.introspection_endpoint},
  };
  for (const auto& [name, value] : endpoints) {
    if (value->empty()) continue;
    if (auto st = CheckSecureURL(*value); !st) return base::Wrapf(st.error(), "insecure {}", name);
  }
  return base::Ok();
}

base::Result<ProtectedResourceMetadata> GetProtectedResourceMetadata(const base::Context& ctx,
                                                                     std::string_view url,
                                                                     std::string_view expected_resource,
                                                                     http::Client& client) {
  int status = 0;
  auto doc = FetchJSON(ctx, url, client, &status);
  if (!doc) return doc.error();
  ProtectedResourceMetadata m;
  if (auto st = GetString(*doc, "resource", &m.resource); !st) return st.error();
  if (auto st = GetStrings(*doc, "authorization_servers", &m.authorization_servers); !st) return st.error();
  if (auto st = GetStrings(*doc, "scopes_supported", &m.scopes_supported); !st) return st.error();
  // An absent resource member stays empty, so it fails this exact comparison unless
  // expected_resource is empty too.
  if (m.resource != expected_resource) {
    return base::Errorf("resource {} does not match expected {}", base::Quote(m.resource),
                        base::Quote(expected_resource));
  }
  for (const auto& as : m.authorization_servers) {
    // The scheme ban runs first, so a javascript:, data: or vbscript: server gets its own message
    // instead of CheckSecureURL's.
    if (DangerousScheme(as)) return base::Errorf("authorization server {} uses a forbidden scheme", base::Quote(as));
    if (auto st = CheckSecureURL(as); !st) return base::Wrap(st.error(), "insecure authorization server");
  }
  return m;
}

base::Result<std::optional<AuthServerMetadata>> GetAuthServerMetadata(const base::Context& ctx,
                                                                      std::string_view url,
                                                                      std::string_view expected_issuer,
                                                                      http::Client& client) {
  int status = 0;
  auto doc = FetchJSON(ctx, url, client, &status);
  if (!doc) {
    // Only a response with a 4xx status means no metadata; URL refusals and transport failures
    // leave status at 0, and 5xx answers or a bad 200 body stay errors.
    if (status >= 400 && status < 500) return std::optional<AuthServerMetadata>();
    return doc.error();
  }
  AuthServerMetadata m;
  const std::pair<const char*, std::string*> strings[] = {
      {"issuer", &m.issuer},
      {"authorization_endpoint", &m.authorization_endpoint},
      {"token_endpoint", &m.token_endpoint},
      {"registration_endpoint", &m.registration_endpoint},
      {"introspection_endpoint", &m.introspection_endpoint},
      {"revocation_endpoint", &m.revocation_endpoint},
      {"service_documentation", &m.service_documentation},
      {"op_policy_uri", &m.op_policy_uri},
      {"op_tos_uri", &m.op_tos_uri},
  };
  for (const auto& [key, out] : strings) {
    if (auto st = GetString(*doc, key, out); !st) return st.error();
  }
  const std::pair<const char*, std::vector<std::string>*> lists[] = {
      {"scopes_supported", &m.scopes_supported},
      {"response_types_supported", &m.response_types_supported},
      {"grant_types_supported", &m.grant_types_supported},
      {"token_endpoint_auth_methods_supported", &m.token_endpoint_auth_methods_supported},
      {"code_challenge_methods_supported", &m.code_challenge_methods_supported},
  };
  for (const auto& [key, out] : lists) {
    if (auto st = GetStrings(*doc, key, out); !st) return st.error();
  }
  // The checks run in this order, issuer, then PKCE, then endpoints, then link schemes, and only
  // the first failure is reported.
  if (m.issuer != expected_issuer) {
    return base::Errorf("issuer {} does not match expected {}", base::Quote(m.issuer), base::Quote(expected_issuer));
  }
  // Any non-empty list passes; the listed methods themselves are not inspected.
  if (m.code_challenge_methods_supported.empty()) {
    return base::New("authorization server does not support PKCE (no code_challenge_methods_supported)");
  }
  if (auto st = CheckEndpoints(m); !st) return st.error();
  const std::pair<const char*, const std::string*> links[] = {
      {"service_documentation", &m.service_documentation}, {"op_policy_uri", &m.op_policy_uri},
      {"op_tos_uri", &m.op_tos_uri},                       {"revocation_endpoint", &m.revocation_endpoint},
      {"introspection_endpoint", &m.introspection_endpoint},
  };
  for (const auto& [key, value] : links) {
    // Empty links are skipped, so an absent member never fails this check.
    if (!value->empty() && DangerousScheme(*value)) return base::Errorf("{} uses a forbidden scheme", key);
  }
  return std::optional<AuthServerMetadata>(std::move(m));
}

base::Result<RegisteredClient> RegisterClient(const base::Context& ctx, std::string_view endpoint,
                                              const ClientRegistration& reg, http::Client& client) {
  if (auto st = CheckSecureURL(endpoint); !st) return st.error();
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return json::Value(std::move(a));
  };
  json::Object body;
  body.Set("redirect_uris", strings(reg.redirect_uris));
  body.Set("client_name", reg.client_name);
  body.Set("response_types", strings(reg.response_types));
  body.Set("grant_types", strings(reg.grant_types));
  body.Set("token_endpoint_auth_method", reg.token_endpoint_auth_method);
  http::Request req{.method = "POST", .url = std::string(endpoint), .body = json::Write(json::Value(std::move(body)))};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  // The body is read under the same 1 MiB cap before the status is examined, because the 400
  // branch needs the error JSON.
  auto text = (*resp)->ReadBody(kMaxDocument);
  if (!text) return text.error();
  int status = (*resp)->status;
  if (status == 400) {
    auto doc = json::Parse(*text);
    // A 400 body that is not JSON or lacks error gives the generic message;
    // {"error":"invalid_redirect_uri","error_description":"x"} gives registration refused:
    // invalid_redirect_uri: x.
    std::string code = doc ? doc->GetString("error") : "";
    std::string desc = doc ? doc->GetString("error_description") : "";
    if (code.empty()) return base::New("registration refused: 400 Bad Request");
    return base::Errorf("registration refused: {}{}", code, desc.empty() ? "" : ": " + desc);
  }
  // Only 201 counts as success; a 200 with a valid body is still reported as a failure.
  if (status != 201) return base::Errorf("registration failed: {}", (*resp)->Status());
  auto doc = json::Parse(*text);
  if (!doc || !doc->IsObject()) return base::New("registration response is not a JSON object");
  RegisteredClient out;
  out.client_id = doc->GetString("client_id");
  out.client_secret = doc->GetString("client_secret");
  // An absent client_secret is accepted and stays empty; only client_id is required.
  if (out.client_id.empty()) return base::New("registration response is missing client_id");
  return out;
}

}  // namespace orvik::upstreamoauth
