/*
 * Checks who is behind a dashboard request and hands the result to later handlers. Identity-server
 * sessions are looked up through whoami with either a session token or cookies. Bearer tokens go
 * through the OAuth server's introspection and then through TokenAcceptable's client, audience,
 * scope and time checks. RequireAuthWithConfig tries these in a fixed order, keeps the first
 * session that succeeds along with the last error seen, and on success stores the user id, e-mail
 * and session in both the request values and the request context. ExtractWorkspace separately
 * copies organisation, team and workspace slugs from route or query parameters into request
 * values.
 */
#include "src/dashboard/signin.h"

#include <algorithm>
#include <sstream>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

// Answers of the identity and OAuth servers are small; a larger one is a
// fault, not something to hold in memory.
constexpr size_t kMaxAnswer = 1 << 20;

// Returned both when no credential was offered and when the identity server reports a missing or
// inactive session, so callers see the same error for all of these cases.
const base::Error kNoSession = base::New("unauthorized: no valid session");

// A missing, empty or unparseable RFC 3339 value gives kZeroTime, which Session::IsExpired then
// treats as expired.
base::Time timeMember(const json::Value& v, const char* key) {
  std::string s = v.GetString(key);
  if (s.empty()) return base::kZeroTime;
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::kZeroTime;
}

// Copies the whoami answer field by field. Absent members, or identity, traits and name members
// that are not objects, leave the matching fields empty, false or kZeroTime rather than failing
// the decode.
Session decodeSession(const json::Value& v) {
  Session s;
  s.ID = v.GetString("id");
  s.Active = v.GetBool("active").value_or(false);
  s.ExpiresAt = timeMember(v, "expires_at");
  s.AuthenticatedAt = timeMember(v, "authenticated_at");
  s.IssuedAt = timeMember(v, "issued_at");
  s.SessionToken = v.GetString("session_token");
  if (const json::Value* id = v.Find("identity"); id && id->IsObject()) {
    s.Identity.ID = id->GetString("id");
    s.Identity.SchemaID = id->GetString("schema_id");
    s.Identity.State = id->GetString("state");
    if (const json::Value* t = id->Find("traits"); t && t->IsObject()) {
      s.Identity.Traits.Email = t->GetString("email");
      s.Identity.Traits.Picture = t->GetString("picture");
      if (const json::Value* n = t->Find("name"); n && n->IsObject()) {
        s.Identity.Traits.Name.First = n->GetString("first");
        s.Identity.Traits.Name.Last = n->GetString("last");
      }
    }
  }
  return s;
}

// Shared by both session checks: header names how the credential travels (Cookie or
// X-Session-Token) and value is sent unchanged. The body is read, with the kMaxAnswer limit,
// before the status is checked, so an unexpected status can carry the server's text in its error.
// 401 and 403 map to kNoSession, and any other non-200 status gives a distinct error. A decoded
// session must also be active and unexpired.
base::Result<Session> whoami(const base::Context& ctx, const KratosClient& k, const char* header,
                             const std::string& value) {
  if (!k.HTTP) return base::New("kratos service unavailable: no HTTP client");
  http::Request r;
  r.url = k.PublicURL + "/sessions/whoami";
  r.header.Set(header, value);
  r.header.Set("Accept", "application/json");
  auto res = k.HTTP->Do(ctx, std::move(r));
  if (!res) return base::Wrap(res.error(), "kratos service unavailable");
  auto body = (*res)->ReadBody(kMaxAnswer);
  if (!body) return base::Wrap(body.error(), "kratos service unavailable");
  int code = (*res)->status;
  if (code == 401 || code == 403) return kNoSession;
  if (code != 200) return base::Errorf("kratos error (status {}): {}", code, *body);
  auto v = json::Parse(*body);
  if (!v) return base::Wrap(v.error(), "decode session");
  if (!v->IsObject()) return base::New("decode session: not an object");
  Session s = decodeSession(*v);
  if (!s.Active) return kNoSession;
  if (s.IsExpired()) return base::New("session expired");
  return s;
}

// Exact, case-sensitive match by linear search; an empty list never contains anything.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// With First "Ann" and Last "Lee" the result is "Ann Lee". With both names empty it falls back to
// Email, which can itself be empty.
std::string IdentityTraits::FullName() const {
  if (!Name.First.empty() && !Name.Last.empty()) return Name.First + " " + Name.Last;
  if (!Name.First.empty()) return Name.First;
  if (!Name.Last.empty()) return Name.Last;
  return Email;
}

// The zero check comes first, so a whoami answer without expires_at is refused as "session
// expired". The comparison is strict, so a session at exactly ExpiresAt still counts as valid.
bool Session::IsExpired() const { return base::IsZero(ExpiresAt) || base::Now() > ExpiresAt; }

// An empty cookie header is refused here without a network call; otherwise the whole header is
// forwarded as Cookie.
base::Result<Session> ValidateSession(const base::Context& ctx, const KratosClient& k, const std::string& cookie) {
  if (cookie.empty()) return kNoSession;
  return whoami(ctx, k, "Cookie", cookie);
}

// RequireAuthWithConfig also sends the value of the ory_kratos_session cookie through this path,
// as X-Session-Token.
base::Result<Session> ValidateSessionToken(const base::Context& ctx, const KratosClient& k, const std::string& token) {
  if (token.empty()) return kNoSession;
  return whoami(ctx, k, "X-Session-Token", token);
}

// Posts a form body: token= first, then one scope= pair per entry, each query-escaped; with no
// scopes only token= is sent. A non-200 status is an error carrying the body. An answer with
// active false decodes normally and is left for TokenAcceptable to reject.
base::Result<TokenIntrospection> IntrospectToken(const base::Context& ctx, const HydraClient& h,
                                                 const std::string& token, const std::vector<std::string>& scopes) {
  if (!h.HTTP) return base::New("hydra service unavailable: no HTTP client");
  http::Request r;
  r.method = "POST";
  r.url = h.AdminURL + "/admin/oauth2/introspect";
  r.body = "token=" + http::QueryEscape(token);
  for (const auto& s : scopes) r.body += "&scope=" + http::QueryEscape(s);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.header.Set("Accept", "application/json");
  auto res = h.HTTP->Do(ctx, std::move(r));
  if (!res) return base::Wrap(res.error(), "hydra service unavailable");
  auto body = (*res)->ReadBody(kMaxAnswer);
  if (!body) return base::Wrap(body.error(), "hydra service unavailable");
  if ((*res)->status != 200) return base::Errorf("hydra error (status {}): {}", (*res)->status, *body);
  auto v = json::Parse(*body);
  if (!v) return base::Wrap(v.error(), "decode response");
  if (!v->IsObject()) return base::New("decode response: not an object");
  TokenIntrospection t;
  t.Active = v->GetBool("active").value_or(false);
  t.Scope = v->GetString("scope");
  t.ClientID = v->GetString("client_id");
  t.Sub = v->GetString("sub");
  // RFC 7662 allows one audience as a plain string.
  if (const json::Value* aud = v->Find("aud"); aud && aud->IsArray()) {
    // Non-string entries of an aud array are dropped rather than failing the decode.
    for (const auto& a : aud->AsArray()) {
      if (a.IsString()) t.Aud.push_back(a.AsString());
    }
  } else if (aud && aud->IsString()) {
    t.Aud.push_back(aud->AsString());
  }
  t.Iss = v->GetString("iss");
  // iat, exp and nbf are set only when present as numbers; otherwise they stay 0, which
  // TokenAcceptable reads as no limit.
  for (auto [key, out] : {std::pair{"iat", &t.Iat}, std::pair{"exp", &t.Exp}, std::pair{"nbf", &t.Nbf}}) {
    if (const json::Value* n = v->Find(key); n && n->IsNumber()) *out = n->AsInt64().value_or(0);
  }
  t.Username = v->GetString("username");
  t.TokenType = v->GetString("token_type");
  t.TokenUse = v->GetString("token_use");
  // ext is kept whole, whatever its type, so the middleware can later look up an email member in
  // it.
  if (const json::Value* ext = v->Find("ext")) t.Ext = *ext;
  return t;
}

// Returns false at the first failed check, comparing times in whole Unix seconds. A token is
// refused from its exp second on, so exp 1000 is always past, and before its nbf second. Scope is
// split on whitespace, so each RequiredScopes entry must appear as a whole word. An empty
// RequiredScopes list passes.
bool TokenAcceptable(const HydraClient& h, const TokenIntrospection& t, base::Time now) {
  if (!t.Active) return false;
  const int64_t unix_now = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (t.Exp != 0 && unix_now >= t.Exp) return false;
  if (t.Nbf != 0 && unix_now < t.Nbf) return false;
  // The non-empty test stops a token without client_id from matching an empty string placed in
  // ClientIDs. Any listed audience also makes the token ours.
  bool meant_for_us = contains(h.ClientIDs, t.ClientID) && !t.ClientID.empty();
  for (const auto& a : t.Aud) meant_for_us = meant_for_us || contains(h.Audiences, a);
  if (!meant_for_us) return false;
  std::vector<std::string> granted;
  std::istringstream in(t.Scope);
  for (std::string s; in >> s;) granted.push_back(s);
  return std::all_of(h.RequiredScopes.begin(), h.RequiredScopes.end(),
                     [&](const std::string& s) { return contains(granted, s); });
}

std::string HashAPIToken(const std::string& token) { return base::SHA256Hex(token); }

// Stores the session under the context key "session"; the session is taken by value and moved in.
base::Context WithSession(const base::Context& ctx, Session s) { return base::WithValue(ctx, "session", std::move(s)); }

// Ignores the request and the error, so every refusal looks the same to the client. Ok is returned
// because the response has already been written.
base::Status DefaultOnError(http::ServerRequest&, http::ResponseWriter& w, const base::Error&) {
  exporthttp::WriteErrorObject(w, 401, "unauthorized");
  return base::Ok();
}

namespace {

// Splits the header on ';', trims names and values, skips parts without '=', compares names
// exactly and strips one pair of surrounding double quotes. For "theme=dark;
// ory_kratos_session=good" and ory_kratos_session the result is "good". The first match wins. A
// missing cookie and an empty value both give "".
std::string cookieValue(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = base::TrimSpace(rest.substr(0, semi));
    // When no ';' remains, rest is emptied so the loop ends after this last part.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && base::TrimSpace(part.substr(0, eq)) == name) {
      std::string_view v = base::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

}  // namespace

// cfg is copied into the returned closures, but Kratos and Hydra stay plain pointers that must
// outlive every handler built from this middleware.
http::Middleware RequireAuthWithConfig(MiddlewareConfig cfg) {
  if (!cfg.OnError) cfg.OnError = DefaultOnError;
  return [cfg](http::Handler next) -> http::Handler {
    return [cfg, next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      // A skipped request reaches next with no user values and no session set.
      if (cfg.Skipper && cfg.Skipper(req)) return next(req, w);
      std::optional<Session> session;
      std::optional<base::Error> last;
      // Records one session check: a success clears any earlier error, and a failure keeps only
      // the newest error.
      auto take = [&](base::Result<Session> r) {
        if (r) {
          session = std::move(*r);
          last.reset();
        } else {
          last = r.error();
        }
      };
      // Checks run in this order: X-Session-Token, bearer token, ory_kratos_session cookie, then
      // the whole Cookie header. Each later check runs only while no session was found, and a
      // check whose client is not configured is skipped.
      if (std::string t = req.header.Get("X-Session-Token"); !t.empty() && cfg.Kratos) {
        take(ValidateSessionToken(req.ctx, *cfg.Kratos, t));
      }
      // The scheme match is case-sensitive, so "bearer ours" is not taken as a bearer token;
      // substr(7) drops "Bearer ". An introspection error is remembered, but a token that decodes
      // and is merely unacceptable leaves last as it was.
      if (std::string a = req.header.Get("Authorization"); !session && a.rfind("Bearer ", 0) == 0 && cfg.Hydra) {
        auto intro = IntrospectToken(req.ctx, *cfg.Hydra, a.substr(7), {});
        if (!intro) {
          last = intro.error();
        } else if (TokenAcceptable(*cfg.Hydra, *intro, base::Now())) {
          // The session is built from the introspection: the id comes from sub, and the e-mail
          // from username, falling back to a string email in ext. A non-string ext email leaves
          // the e-mail empty but still signs the user in.
          Session s;
          s.Active = true;
          s.Identity.ID = intro->Sub;
          s.Identity.Traits.Email = intro->Username;
          if (s.Identity.Traits.Email.empty()) {
            if (const json::Value* e = intro->Ext.Find("email"); e && e->IsString()) s.Identity.Traits.Email = e->AsString();
          }
          session = std::move(s);
          last.reset();
        }
      }
      if (!session && cfg.Kratos) {
        const std::string cookies = req.header.Get("Cookie");
        if (std::string v = cookieValue(cookies, "ory_kratos_session"); !v.empty()) {
          take(ValidateSessionToken(req.ctx, *cfg.Kratos, v));
        }
        // Runs when the named cookie is absent or its check failed, so the identity server sees
        // every cookie that was sent.
        if (!session && !cookies.empty()) take(ValidateSession(req.ctx, *cfg.Kratos, cookies));
      }
      // Uses the last recorded error, or kNoSession when nothing was tried or the only attempt was
      // an unacceptable token. The cause goes only to the debug log, and OnError decides the
      // response.
      if (!session || last) {
        base::Error err = last ? *last : kNoSession;
        log::Debug("dashboard sign-in refused", {{"error", err}});
        return cfg.OnError(req, w, err);
      }
      req.values["user_id"] = session->Identity.ID;
      req.values["user_email"] = session->Identity.Traits.Email;
      // The context copy must be made before the session is moved into the request values;
      // swapping these lines would put a moved-from session in the context.
      req.ctx = WithSession(req.ctx, *session);
      req.values["session"] = std::move(*session);
      return next(req, w);
    };
  };
}

// For each key, route parameters are tried in the listed order, then the named query parameter. A
// value is stored only when non-empty, so a missing slug leaves no entry at all.
http::Middleware ExtractWorkspace() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& req, http::ResponseWriter& w) {
      http::Values q = req.Query();
      auto store = [&](const char* key, std::initializer_list<const char*> params, const char* query) {
        std::string v;
        for (const char* p : params) {
          if (v.empty()) v = req.Param(p);
        }
        if (v.empty()) v = q.Get(query);
        if (!v.empty()) req.values[key] = v;
      };
      store("org_slug", {"org"}, "org");
      store("team_slug", {"team"}, "team");
      // Only the query parameter workspace feeds workspace_slug, so ?ws=acme sets nothing unless
      // ws is a route parameter.
      store("workspace_slug", {"ws", "workspace"}, "workspace");
      return next(req, w);
    };
  };
}

}  // namespace orvik::dashboard
