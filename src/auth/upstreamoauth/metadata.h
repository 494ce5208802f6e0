// Authorization-server discovery documents and dynamic client registration:
// protected-resource metadata (RFC 9728), authorization-server metadata
// (RFC 8414, also OpenID Connect discovery) and client registration
// (RFC 7591), each with the checks that decide whether a document is used.
//
// Thread safety: plain functions; the records are plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/client.h"

namespace orvik::upstreamoauth {

// `AuthServerMetadata` holds the members of an authorization server's
// metadata that the gateway reads.
struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::string introspection_endpoint;
  std::string revocation_endpoint;
  std::string service_documentation;
  std::string op_policy_uri;
  std::string op_tos_uri;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> code_challenge_methods_supported;
};

// `ProtectedResourceMetadata` holds the members of a protected resource's
// metadata that the gateway reads.
struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

// `IsLoopbackHost` is true for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view hostname);

// `CheckSecureURL` accepts an absolute https URL with a host, or an http URL
// whose host is a loopback host. Errors: "invalid URL %q: <cause>",
// "URL %q must use https (or http on a loopback address)".
base::Status CheckSecureURL(std::string_view url);

// `CheckEndpoints` applies `CheckSecureURL` to the authorization, token,
// registration and introspection endpoints that are set: "insecure
// authorization_endpoint: <cause>" and so on.
base::Status CheckEndpoints(const AuthServerMetadata& m);

// `GetProtectedResourceMetadata` fetches the document at url (which must
// pass `CheckSecureURL`) and accepts it only when it is a 200 JSON answer
// of at most 1 MiB whose `resource` equals expected_resource and whose
// authorization servers are all https or loopback URLs.
base::Result<ProtectedResourceMetadata> GetProtectedResourceMetadata(const base::Context& ctx,
                                                                     std::string_view url,
                                                                     std::string_view expected_resource,
                                                                     http::Client& client);

// `GetAuthServerMetadata` fetches the document at url. A 4xx answer gives
// nullopt and no error. Otherwise it must be a 200 JSON answer of at most
// 1 MiB whose `issuer` equals expected_issuer, with a non-empty
// `code_challenge_methods_supported`, endpoints that pass `CheckEndpoints`
// and no javascript, data or vbscript URLs.
base::Result<std::optional<AuthServerMetadata>> GetAuthServerMetadata(const base::Context& ctx,
                                                                      std::string_view url,
                                                                      std::string_view expected_issuer,
                                                                      http::Client& client);

// `ClientRegistration` is what a registration asks for.
struct ClientRegistration {
  std::vector<std::string> redirect_uris;
  std::string client_name;
  std::vector<std::string> response_types;
  std::vector<std::string> grant_types;
  std::string token_endpoint_auth_method;
};

// `RegisteredClient` is a registration's answer.
struct RegisteredClient {
  std::string client_id;
  std::string client_secret;
};

// `RegisterClient` posts the registration as JSON to endpoint (which must
// pass `CheckSecureURL`). A 201 answer with a client id is the result.
// Errors: "registration response is missing client_id"; a 400 answer:
// "registration refused: <error>[: <error_description>]"; any other status:
// "registration failed: 500 Internal Server Error".
base::Result<RegisteredClient> RegisterClient(const base::Context& ctx, std::string_view endpoint,
                                              const ClientRegistration& reg, http::Client& client);

}  // namespace orvik::upstreamoauth
