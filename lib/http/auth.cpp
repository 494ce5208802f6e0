/*
 * Bearer-token authentication for HTTP: tokens and their validity, a transport that adds an
 * Authorization header from a token source, and a transport that runs a flow after the first 401
 * and sends later requests through a bearer transport. AuthenticatingTransport shares its cached
 * authenticated transport between threads under mu_, while flow_mu_ makes concurrent 401s wait for
 * a single run of the flow. ChallengeParser walks one WWW-Authenticate value with a single cursor,
 * collecting schemes, token68 values and name/value parameters.
 */
#include "lib/http/auth.h"
#include "lib/http/url.h"

#include "lib/base/strings.h"

namespace orvik::http {

bool Token::Valid(base::Time now) const {
  // An empty access token is never valid; a zero expiry means the token never expires.
  if (access_token.empty()) return false;
  if (base::IsZero(expiry)) return true;
  // Ten seconds of margin: with an expiry at 100 s and now at 90 s, 90 > 90 is false, so the token
  // already counts as expired.
  return expiry - std::chrono::seconds(10) > now;
}

std::string Token::AuthorizationValue() const {
  // An empty type or "bearer" in any case is written as "Bearer"; other types stay as given, so
  // "mac" and "abc" give "mac abc".
  std::string type = token_type.empty() || base::EqualFold(token_type, "bearer") ? "Bearer" : token_type;
  return type + " " + access_token;
}

namespace {

class FixedSource : public TokenSource {
 public:
  explicit FixedSource(Token t) : t_(std::move(t)) {}
  base::Result<Token> GetToken(const base::Context&) override { return t_; }

 private:
  Token t_;
};

}  // namespace

// The source returns the same token on every call and never refreshes or checks its expiry.
std::shared_ptr<TokenSource> StaticTokenSource(Token tok) { return std::make_shared<FixedSource>(std::move(tok)); }

BearerTransport::BearerTransport(std::shared_ptr<TokenSource> source, std::shared_ptr<Transport> base)
    : source_(std::move(source)), base_(base ? std::move(base) : DefaultTransport()) {}

base::Result<std::unique_ptr<Response>> BearerTransport::RoundTrip(const base::Context& ctx, Request& req) {
  auto tok = source_->GetToken(ctx);
  // When no token is available the request is not sent, and the error names the method and the
  // redacted URL.
  if (!tok) return base::Wrapf(tok.error(), "{} {}", MethodTitle(req.method), base::Quote(RedactURL(req.url)));
  req.header.Set("Authorization", tok->AuthorizationValue());
  return base_->RoundTrip(ctx, req);
}

AuthenticatingTransport::AuthenticatingTransport(std::shared_ptr<Transport> base, FlowFunc flow)
    : base_(base ? std::move(base) : DefaultTransport()), flow_(std::move(flow)) {}

base::Result<std::unique_ptr<Response>> AuthenticatingTransport::RoundTrip(const base::Context& ctx, Request& req) {
  std::shared_ptr<Transport> authed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pointer is copied under mu_ and the lock is released before the round trip, so requests
    // do not hold the lock while they are on the network.
    authed = authed_;
  }
  if (authed) return authed->RoundTrip(ctx, req);
  // The retry restores req from this copy, so it starts from the request exactly as the caller
  // gave it.
  Request original = req;
  auto resp = base_->RoundTrip(ctx, req);
  // Transport errors and every status other than 401 are returned unchanged.
  if (!resp || (*resp)->status != 401) return resp;
  // Holding flow_mu_ across the flow lets only one caller run it; authed_ is read again because
  // another thread may have finished the flow while this one waited.
  std::lock_guard<std::mutex> flow_lock(flow_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    authed = authed_;
  }
  if (!authed) {
    auto source = flow_(ctx, req, **resp);
    if (!source) return source.error();
    authed = std::make_shared<BearerTransport>(*source, base_);
    std::lock_guard<std::mutex> lock(mu_);
    authed_ = authed;
  }
  // The 401 response is dropped before the retry.
  resp->reset();
  req = original;
  return authed->RoundTrip(ctx, req);
}

namespace {

bool TChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool Token68Char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

class ChallengeParser {
 public:
  explicit ChallengeParser(std::string_view s) : s_(s) {}

  // The outer loop reads one challenge per pass; the inner loop reads the items after its scheme,
  // where only the first item may be a token68.
  base::Status Parse(std::vector<Challenge>* out) {
    for (;;) {
      SkipSpaceAndCommas();
      if (i_ >= s_.size()) return base::Ok();
      Challenge ch;
      std::string scheme = ReadToken();
      if (scheme.empty()) return Fail("expected an authentication scheme");
      ch.scheme = base::ToLowerASCII(scheme);
      SkipSpace();
      bool first = true;
      while (i_ < s_.size()) {
        if (s_[i_] == ',') {
          ++i_;
          SkipSpace();
          if (i_ >= s_.size()) break;
          if (s_[i_] == ',') continue;
          // In "Bearer realm=\"x\", Basic", the word after the comma is not a name=value pair, so
          // it begins the next challenge and the cursor stays on it.
          if (!ParamAhead()) break;  // the next challenge begins
        } else if (!first) {
          return Fail("expected a comma");
        }
        // A token68 such as "abc==" takes its trailing '=' padding as part of the value.
        if (first && !ParamAhead()) {
          // token68
          size_t start = i_;
          while (i_ < s_.size() && Token68Char(s_[i_])) ++i_;
          while (i_ < s_.size() && s_[i_] == '=') ++i_;
          if (i_ == start) return Fail("expected a parameter");
          ch.token68 = std::string(s_.substr(start, i_ - start));
          SkipSpace();
          first = false;
          continue;
        }
        std::string name = base::ToLowerASCII(ReadToken());
        SkipSpace();
        // '=' is not checked here because both ways of reaching this line passed ParamAhead, which
        // requires it.
        ++i_;  // '='
        SkipSpace();
        std::string value;
        if (i_ < s_.size() && s_[i_] == '"') {
          ++i_;
          bool closed = false;
          while (i_ < s_.size()) {
            char c = s_[i_++];
            // A backslash inside quotes keeps the next character literally, so \" does not close
            // the string.
            if (c == '\\' && i_ < s_.size()) {
              value += s_[i_++];
            } else if (c == '"') {
              closed = true;
              break;
            } else {
              value += c;
            }
          }
          if (!closed) return Fail("unterminated quoted string");
        } else {
          value = ReadToken();
        }
        // A repeated parameter name keeps its last value.
        ch.params[name] = value;
        SkipSpace();
        first = false;
      }
      out->push_back(std::move(ch));
    }
  }

 private:
  base::Error Fail(std::string_view what) const {
    return base::Errorf("invalid WWW-Authenticate header: {} at offset {} of {}", what, i_, base::Quote(s_));
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void SkipSpaceAndCommas() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == ',')) ++i_;
  }
  std::string ReadToken() {
    size_t start = i_;
    while (i_ < s_.size() && TChar(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  // ParamAhead: a token, optional blanks, then "=" that is not the padding
  // of a token68 (which ends the item).
  bool ParamAhead() const {
    size_t j = i_;
    while (j < s_.size() && TChar(s_[j])) ++j;
    if (j == i_) return false;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    if (j >= s_.size() || s_[j] != '=') return false;
    ++j;
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    // A value starting with ',' or '=', or missing, means the '=' was token68 padding, as in
    // "abc=,".
    return j < s_.size() && s_[j] != ',' && s_[j] != '=';
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

base::Result<std::vector<Challenge>> ParseWWWAuthenticate(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  // Values are parsed in order into one list; the first invalid value fails the whole result.
  for (const auto& v : values) {
    ChallengeParser p(v);
    if (auto st = p.Parse(&out); !st) return st.error();
  }
  return out;
}

}  // namespace orvik::http
