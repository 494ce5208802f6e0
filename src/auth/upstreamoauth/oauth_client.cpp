/*
 * Implements the OAuth 2.0 client calls: building the authorization URL, the code exchange and the
 * refresh grant, plus a token source that refreshes on demand. Exchange and Refresh build a form
 * and pass it to TokenRequest, which picks the client-authentication style. TokenRequest then
 * calls Send once, or twice when auto-detecting. Send checks the endpoint, posts the form, parses
 * the answer as JSON or as a form and turns it into a Token or an error. ReuseTokenSource keeps
 * one token under a mutex and calls Refresh when it is no longer fresh. It also stores the style
 * that worked so later refreshes reuse it.
 */
#include "src/auth/upstreamoauth/oauth_client.h"

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/http/url.h"
#include "src/auth/upstreamoauth/metadata.h"

namespace orvik::upstreamoauth {

namespace {

// Caps the token answer that is read at 1 MiB.
constexpr size_t kMaxTokenResponse = 1 << 20;

// Every member is kept as text, so a missing member is simply an empty string.
struct Parsed {
  std::string access_token, token_type, refresh_token, expires_in;
  std::string error, error_description, error_uri;
};

// Strings and numbers both come back as text, so an expires_in of "60" and one of 60 read the
// same; null, bool, array, object or an absent member give "".
std::string ScalarText(const json::Value* v) {
  if (!v) return "";
  if (v->IsString()) return v->AsString();
  if (v->IsNumber()) return v->NumberText();
  return "";
}

// ParseBody reads a token endpoint's answer as JSON, or as a form for the
// servers that answer "application/x-www-form-urlencoded" or "text/plain".
base::Result<Parsed> ParseBody(const http::Response& resp, std::string_view body) {
  Parsed p;
  std::string type = base::ToLowerASCII(resp.header.Get("Content-Type"));
  // Form-style answers take only the first value of each key; a key that is missing or has an
  // empty value list gives "".
  if (base::HasPrefix(type, "application/x-www-form-urlencoded") || base::HasPrefix(type, "text/plain")) {
    auto form = ParseForm(body);
    if (!form) return base::Wrap(form.error(), "oauth2: cannot parse response");
    auto first = [&](const char* k) -> std::string {
      auto it = form->find(k);
      return it == form->end() || it->second.empty() ? "" : it->second.front();
    };
    p.access_token = first("access_token");
    p.token_type = first("token_type");
    p.refresh_token = first("refresh_token");
    p.expires_in = first("expires_in");
    p.error = first("error");
    p.error_description = first("error_description");
    p.error_uri = first("error_uri");
    return p;
  }
  // Any other content type, including none at all, is parsed as JSON, and only a top-level object
  // is accepted.
  auto v = json::Parse(body);
  if (!v) return base::Wrap(v.error(), "oauth2: cannot parse json");
  if (!v->IsObject()) return base::New("oauth2: cannot parse json: not an object");
  p.access_token = ScalarText(v->Find("access_token"));
  p.token_type = ScalarText(v->Find("token_type"));
  p.refresh_token = ScalarText(v->Find("refresh_token"));
  p.expires_in = ScalarText(v->Find("expires_in"));
  p.error = ScalarText(v->Find("error"));
  p.error_description = ScalarText(v->Find("error_description"));
  p.error_uri = ScalarText(v->Find("error_uri"));
  return p;
}

// Builds an error whose OAuthError payload carries the status and, when the answer named one, the
// code, description and URI. The message quotes the code and description, or else gives the status
// line, e.g. "oauth2: cannot fetch token: 503 Service Unavailable". It never includes the body.
base::Error RetrieveError(const http::Response& resp, const Parsed* p) {
  OAuthError e;
  e.status = resp.status;
  std::string text;
  if (p && !p->error.empty()) {
    e.code = p->error;
    e.description = p->error_description;
    e.uri = p->error_uri;
    text = "oauth2: " + base::Quote(e.code);
    if (!e.description.empty()) text += " " + base::Quote(e.description);
  } else {
    text = "oauth2: cannot fetch token: " + resp.Status();
  }
  return base::WithPayload(e, text);
}

// refused separates an answer from the server (an error status, or a 2xx that names an error) from
// transport, insecure-URL and parse failures. Only a refused attempt lets auto-detection try the
// other style.
struct Attempt {
  base::Result<Token> token;
  bool refused;  // the server answered with an error status
};

Attempt Send(const base::Context& ctx, http::Client& client, const ClientConfig& cfg, FormValues form,
             AuthStyle style) {
  // Codes, refresh tokens and secrets never travel in the clear to a
  // remote host.
  if (auto st = CheckSecureURL(cfg.token_url); !st) {
    // The check runs before any request is built, so nothing is sent to a rejected URL.
    return {base::Wrap(st.error(), "oauth2: insecure token endpoint"), false};
  }
  http::Request req{.method = "POST", .url = cfg.token_url};
  // A public client has no secret to put in a Basic header; it names itself
  // in the body (RFC 6749, 3.2.1).
  if (style == AuthStyle::kInParams || cfg.client_secret.empty()) {
    if (!cfg.client_id.empty()) form["client_id"] = {cfg.client_id};
    if (!cfg.client_secret.empty()) form["client_secret"] = {cfg.client_secret};
  } else {
    // The id and secret are each query-escaped before they are joined with ':' and base64-encoded.
    std::string pair = http::QueryEscape(cfg.client_id) + ":" + http::QueryEscape(cfg.client_secret);
    req.header.Set("Authorization", "Basic " + base::Base64Encode(pair));
  }
  req.body = EncodeForm(form);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return {resp.error(), false};
  auto body = (*resp)->ReadBody(kMaxTokenResponse);
  if (!body) return {base::Wrap(body.error(), "oauth2: cannot fetch token"), false};
  int status = (*resp)->status;
  // The body is parsed before the status is checked, so an error answer can still supply its code
  // and description.
  auto parsed = ParseBody(**resp, *body);
  // Any non-2xx status counts as refused, even when the body could not be parsed; that case falls
  // back to the status-line message.
  if (status < 200 || status > 299) {
    return {RetrieveError(**resp, parsed ? &*parsed : nullptr), true};
  }
  if (!parsed) return {parsed.error(), false};
  if (parsed->access_token.empty()) {
    // A 2xx answer with no token but with an error member, such as {"error":"invalid_client"}, is
    // treated like an error status.
    if (!parsed->error.empty()) return {RetrieveError(**resp, &*parsed), true};
    return {base::New("oauth2: server response missing access_token"), false};
  }
  Token tok;
  tok.access_token = parsed->access_token;
  tok.token_type = parsed->token_type;
  tok.refresh_token = parsed->refresh_token;
  // A lifetime that is zero, negative or unparseable leaves expiry at its zero value, which
  // ReuseTokenSource treats as never expiring.
  if (!parsed->expires_in.empty()) {
    try {
      long long secs = std::stoll(parsed->expires_in);
      if (secs > 0) tok.expiry = base::Now() + std::chrono::seconds(secs);
    } catch (...) {
      // An unreadable lifetime is treated as none, as most clients do.
    }
  }
  return {tok, false};
}

// A style remembered in learned wins over the configured one. Auto-detection happens only when the
// chosen style is kAutoDetect and a secret exists; otherwise there is one Send. learned changes
// only on success, so when both styles fail it stays kAutoDetect and the body-style error is
// returned.
base::Result<Token> TokenRequest(const base::Context& ctx, http::Client& client, const ClientConfig& cfg,
                                 const FormValues& form, AuthStyle* learned) {
  AuthStyle style = learned && *learned != AuthStyle::kAutoDetect ? *learned : cfg.auth_style;
  if (style != AuthStyle::kAutoDetect || cfg.client_secret.empty()) {
    return Send(ctx, client, cfg, form, style).token;
  }
  // Auto-detection: only an error answer (not a broken connection) says the
  // server may want the other style.
  Attempt header = Send(ctx, client, cfg, form, AuthStyle::kInHeader);
  if (header.token) {
    if (learned) *learned = AuthStyle::kInHeader;
    return header.token;
  }
  // A failure that is not a refusal, such as a broken connection, is returned at once without a
  // second request.
  if (!header.refused) return header.token;
  Attempt params = Send(ctx, client, cfg, form, AuthStyle::kInParams);
  if (params.token && learned) *learned = AuthStyle::kInParams;
  return params.token;
}

}  // namespace

// Returns the code from an OAuthError payload found in err, or "" when err carries none, as with a
// transport error.
std::string OAuthErrorCode(const base::Error& err) {
  const OAuthError* e = base::As<OAuthError>(err);
  return e ? e->code : "";
}

// Parameters come in a fixed order, then the extras in the order given, and every key and value is
// query-escaped. For example, client_id "c 1" becomes "c+1". They are joined with '&' onto
// auth_url, after '&' if it already has a query and after '?' if not.
std::string AuthCodeURL(const ClientConfig& cfg, std::string_view state,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("response_type", "code");
  params.emplace_back("client_id", cfg.client_id);
  if (!cfg.redirect_url.empty()) params.emplace_back("redirect_uri", cfg.redirect_url);
  if (!cfg.scopes.empty()) params.emplace_back("scope", base::JoinStrings(cfg.scopes, " "));
  params.emplace_back("state", std::string(state));
  for (const auto& p : extra) params.push_back(p);
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  std::string url = cfg.auth_url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + q;
}

base::Result<Token> Exchange(const base::Context& ctx, http::Client& client, const ClientConfig& cfg,
                             std::string_view code, const FormValues& extra) {
  // The extras are copied first, so grant_type, code and redirect_uri overwrite any extra with the
  // same key. A null learned means a detected style is not remembered.
  FormValues form = extra;
  form["grant_type"] = {"authorization_code"};
  form["code"] = {std::string(code)};
  if (!cfg.redirect_url.empty()) form["redirect_uri"] = {cfg.redirect_url};
  return TokenRequest(ctx, client, cfg, form, nullptr);
}

base::Result<Token> Refresh(const base::Context& ctx, http::Client& client, const ClientConfig& cfg,
                            std::string_view refresh_token, AuthStyle* learned) {
  FormValues form;
  form["grant_type"] = {"refresh_token"};
  form["refresh_token"] = {std::string(refresh_token)};
  auto tok = TokenRequest(ctx, client, cfg, form, learned);
  if (!tok) return tok;
  // If the server sends no new refresh token, the one just used is kept, so the next refresh still
  // has one.
  if (tok->refresh_token.empty()) tok->refresh_token = std::string(refresh_token);
  return tok;
}

std::shared_ptr<http::Transport> NoRedirectTransport() {
  // A function-local static, built once on the first call and then shared by every caller.
  static const std::shared_ptr<http::Transport> t = http::NewCurlTransport({.max_redirects = 0});
  return t;
}

// 32 bytes encode to 43 unpadded base64url characters.
std::string GenerateVerifier() { return base::Base64URLEncode(base::RandomBytes(32), false); }

std::string S256Challenge(std::string_view verifier) { return base::Base64URLEncode(base::SHA256(verifier), false); }

// A null client is replaced by one on NoRedirectTransport. style_ is copied from cfg_, which is
// declared first and so is already built.
ReuseTokenSource::ReuseTokenSource(ClientConfig cfg, std::shared_ptr<http::Client> client, Token start,
                                   std::chrono::nanoseconds early, base::NowFunc now)
    : cfg_(std::move(cfg)),
      client_(client ? std::move(client) : std::make_shared<http::Client>(NoRedirectTransport())),
      early_(early),
      now_(std::move(now)),
      current_(std::move(start)),
      style_(cfg_.auth_style) {}

// The caller must hold mu_. An empty token is never fresh, and a zero expiry means fresh for good.
// Otherwise, with early at 5 minutes, an expiry 6 minutes away is fresh and one 4 minutes away is
// not.
bool ReuseTokenSource::FreshLocked() const {
  if (current_.access_token.empty()) return false;
  if (base::IsZero(current_.expiry)) return true;
  return current_.expiry - early_ > now_();
}

bool ReuseTokenSource::NeedsRefresh() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !FreshLocked();
}

base::Result<Token> ReuseTokenSource::GetToken(const base::Context& ctx) {
  // The lock is held through the network refresh, so concurrent callers wait and then get the
  // refreshed token instead of each refreshing.
  std::lock_guard<std::mutex> lock(mu_);
  if (FreshLocked()) return current_;
  if (current_.refresh_token.empty()) return base::New("oauth2: token expired and refresh token is not set");
  auto tok = Refresh(ctx, *client_, cfg_, current_.refresh_token, &style_);
  // On failure current_ keeps the old token, so a later call tries the refresh again.
  if (!tok) return tok;
  current_ = *tok;
  return current_;
}

}  // namespace orvik::upstreamoauth
