// OAuth hooks of the HTTP transports.
//
//   class MyHandler : public mcp::OAuthHandler {
//     base::Result<std::shared_ptr<http::TokenSource>> TokenSource(const base::Context&) override {
//       return http::StaticTokenSource({.access_token = LoadToken()});
//     }
//     base::Status Authorize(const base::Context&, const http::Request&, const http::Response& resp) override {
//       return base::New("sign-in required");      // or Ok() to have the request sent once more
//     }
//   };
//   mcp::StreamableClientTransport t({.endpoint = url, .oauth = std::make_shared<MyHandler>()});
//
// The streamable HTTP transport asks TokenSource before every request (no
// source, or a token with an empty access token, sends no Authorization;
// an error fails the request). After a 401 or 403 answer it calls
// Authorize with the request and the answer: an error fails the request
// with that error wrapped ("authorizing: <error>"), no error makes it send
// the request once more, asking TokenSource again. A second refusal is
// returned as the HTTP status error.
//
// The SSE transport takes an http::AuthenticatingTransport (http/auth.h)
// for the same purpose: a flow function called on the first 401.
//
// Thread safety: a handler is called from any thread, concurrently.
#pragma once

#include <memory>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/auth.h"
#include "lib/http/client.h"

namespace orvik::mcp {

// OAuthHandler is the streamable HTTP transport's OAuth hook (see above).
class OAuthHandler {
 public:
  virtual ~OAuthHandler() = default;
  // TokenSource gives the source of the token for the next request, or
  // nullptr for none.
  virtual base::Result<std::shared_ptr<http::TokenSource>> TokenSource(const base::Context& ctx) = 0;
  // Authorize is told about a refused request and its answer.
  virtual base::Status Authorize(const base::Context& ctx, const http::Request& req, const http::Response& resp) = 0;
};

}  // namespace orvik::mcp
