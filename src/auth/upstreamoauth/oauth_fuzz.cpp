// The OAuth documents an outside server sends, over arbitrary bodies:
// protected-resource and authorization-server metadata, client
// registration answers and token responses (JSON and form encoded, with
// success and error statuses). No crash; what is accepted holds what the
// checks promise.
//
// The first byte picks the status and content type; the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/client.h"
#include "src/auth/upstreamoauth/metadata.h"
#include "src/auth/upstreamoauth/oauth_client.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kStatuses[] = {200, 201, 400, 401, 500};
  static const char* kTypes[] = {"application/json", "application/x-www-form-urlencoded", "text/plain",
                                 "application/problem+json; charset=utf-8"};
  int status = kStatuses[data[0] % 5];
  std::string type = kTypes[(data[0] / 5) % 4];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto transport = std::make_shared<http::TransportFunc>([&](const base::Context&, http::Request&) {
    auto r = std::make_unique<http::Response>();
    r->status = status;
    r->header.Set("Content-Type", type);
    r->body = http::StringBody(body);
    return base::Result<std::unique_ptr<http::Response>>(std::move(r));
  });
  http::Client client(transport);
  auto ctx = base::Context::Background();

  auto prm = upstreamoauth::GetProtectedResourceMetadata(ctx, "https://mcp.example.com/.well-known/oauth-protected-resource",
                                                         "https://mcp.example.com/mcp", client);
  if (prm) {
    if (prm->resource != "https://mcp.example.com/mcp") std::abort();
    for (const auto& as : prm->authorization_servers) {
      if (!upstreamoauth::CheckSecureURL(as)) std::abort();
    }
  }
  auto asm_ = upstreamoauth::GetAuthServerMetadata(ctx, "https://auth.example.com/.well-known/oauth-authorization-server",
                                                   "https://auth.example.com", client);
  if (asm_ && *asm_) {
    if ((*asm_)->issuer != "https://auth.example.com") std::abort();
    if (!upstreamoauth::CheckEndpoints(**asm_)) std::abort();
  }
  upstreamoauth::ClientRegistration reg;
  reg.redirect_uris = {"http://127.0.0.1:8765/callback"};
  reg.client_name = "orvik";
  auto rc = upstreamoauth::RegisterClient(ctx, "https://auth.example.com/register", reg, client);
  if (rc && rc->client_id.empty()) std::abort();

  upstreamoauth::ClientConfig cfg;
  cfg.client_id = "id";
  cfg.token_url = "https://auth.example.com/token";
  auto tok = upstreamoauth::Exchange(ctx, client, cfg, "code");
  if (tok && tok->access_token.empty()) std::abort();
  auto refreshed = upstreamoauth::Refresh(ctx, client, cfg, "refresh");
  if (refreshed && refreshed->access_token.empty()) std::abort();
  return 0;
}
