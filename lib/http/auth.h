// Bearer tokens on requests, and authentication challenges.
//
//   auto source = http::StaticTokenSource({.access_token = "t0k3n"});
//   auto t = std::make_shared<http::BearerTransport>(source, http::DefaultTransport());
//   // every request through t carries "Authorization: Bearer t0k3n"
//
//   auto challenges = http::ParseWWWAuthenticate(resp->header.Values("WWW-Authenticate"));
//   // Bearer realm="x", resource_metadata="https://..."  ->
//   //   {scheme "bearer", params {"realm": "x", "resource_metadata": "https://..."}}
//
// Thread safety: token sources and transports may be used from many threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/client.h"

namespace orvik::http {

// Token is an OAuth access token with what is needed to use and renew it.
struct Token {
  std::string access_token;
  std::string token_type;     // "Bearer" when empty
  std::string refresh_token;
  base::Time expiry = base::kZeroTime;  // kZeroTime: does not expire

  // Valid: the access token is not empty and the token does not expire or
  // expires more than 10 s after now.
  bool Valid(base::Time now = base::Now()) const;
  // AuthorizationValue is "Bearer <access token>" (the type as "Bearer"
  // whatever its case, another type as it is).
  std::string AuthorizationValue() const;
};

// TokenSource hands out the token to send.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // GetToken returns a token to send; errors fail the request.
  virtual base::Result<Token> GetToken(const base::Context& ctx) = 0;
};

// StaticTokenSource always returns tok.
std::shared_ptr<TokenSource> StaticTokenSource(Token tok);

// BearerTransport asks its source for a token before every request and sets
// it as Authorization (replacing a value already there). A source error
// fails the request: "Post \"URL\": <error>".
class BearerTransport : public Transport {
 public:
  BearerTransport(std::shared_ptr<TokenSource> source, std::shared_ptr<Transport> base);
  base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, Request& req) override;

 private:
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<Transport> base_;
};

// AuthenticatingTransport sends requests through base unchanged until one
// is answered 401. Then it calls flow with the request and the answer (one
// flow at a time); when flow returns a token source, every later request
// goes through a BearerTransport over it and the refused request is sent
// once more that way. A flow error fails the request with that error.
class AuthenticatingTransport : public Transport {
 public:
  using FlowFunc = std::function<base::Result<std::shared_ptr<TokenSource>>(const base::Context&, const Request&,
                                                                            const Response&)>;
  AuthenticatingTransport(std::shared_ptr<Transport> base, FlowFunc flow);
  base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, Request& req) override;

 private:
  std::shared_ptr<Transport> base_;
  FlowFunc flow_;
  std::mutex flow_mu_;  // one flow at a time
  std::mutex mu_;
  std::shared_ptr<Transport> authed_;  // set once a flow gave a source
};

// Challenge is one parsed WWW-Authenticate challenge: the scheme in lower
// case, parameters with lower-cased names and unquoted values, or a token68.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
  std::string token68;
};

// ParseWWWAuthenticate parses every header value; a malformed value fails
// the whole parse ("invalid WWW-Authenticate header: ...").
base::Result<std::vector<Challenge>> ParseWWWAuthenticate(const std::vector<std::string>& values);

}  // namespace orvik::http
