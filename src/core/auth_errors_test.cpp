#include "src/core/auth_errors.h"

#include <gtest/gtest.h>

#include "lib/base/error.h"

namespace orvik::core {
namespace {

base::Error WithCode(const std::string& code) {
  return base::WithPayload(OAuthErrorCode{code}, "oauth2: cannot fetch token: 400 Bad Request");
}

TEST(Classifiers, Table) {
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    bool terminal, transient, auth_required, stdio;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, false, false, false},
      {"plain", base::New("something broke"), false, false, false, false},
      {"terminal sentinel", base::Wrap(ErrUpstreamAuthTerminal, "refresh"), true, false, true, false},
      {"transient sentinel", base::Wrap(ErrUpstreamAuthTransient, "refresh"), false, true, false, false},
      {"code invalid_grant", WithCode("invalid_grant"), true, false, true, false},
      {"code INVALID_CLIENT", WithCode("INVALID_CLIENT"), true, false, true, false},
      {"code access_denied", WithCode("access_denied"), false, false, true, false},
      {"code wrapped", base::Wrap(WithCode("insufficient_scope"), "token"), false, false, true, false},
      {"code other", WithCode("server_error"), false, false, false, false},
      {"text expired_token", base::New("error: Expired_Token"), true, false, true, false},
      {"text revoked", base::New("the token has been revoked"), true, false, true, false},
      {"timeout wins over 401", base::New("request timeout after 401 Unauthorized"), false, true, false, false},
      {"429 then blank", base::New("server returned 429 Too Many Requests"), false, true, false, false},
      {"503", base::New("server returned 503 Service Unavailable"), false, true, false, false},
      {"connection refused", base::New("dial tcp: connect: connection refused"), false, true, false, false},
      {"401 status text", base::New("server returned 401 Unauthorized"), false, false, true, false},
      {"403 status text", base::New("server returned 403 Forbidden"), false, false, true, false},
      {"401 at the end", base::New("status 401"), false, false, false, false},
      {"401 between blanks", base::New("got 401 from server"), false, false, true, false},
      {"not authenticated", base::New("Not Authenticated"), false, false, true, false},
      {"linear", base::New("please call linear_auth first"), false, false, true, false},
      {"colon unauthorized", base::New("calling \"initialize\": unauthorized"), false, false, true, false},
      {"missing endpoint", base::New("missing endpoint for token"), false, false, true, false},
      {"stdio", base::New("invalid character 'H' looking for beginning of value"), false, false, false, true},
      {"stdio half", base::New("invalid character 'H'"), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTerminalAuthError(c.err), c.terminal);
    EXPECT_EQ(IsTransientAuthError(c.err), c.transient);
    EXPECT_EQ(IsAuthRequiredError(c.err), c.auth_required);
    EXPECT_EQ(IsStdioProtocolError(c.err), c.stdio);
  }
}

TEST(GetServerAuthHint, FirstProviderWordWins) {
  struct Case {
    std::string name, url, want_prefix;
  };
  const Case cases[] = {
      {"my-gitlab", "https://api.github.com/mcp", "GitHub Personal Access Token (PAT) - create one at https://"},
      {"GitLab", "", "GitLab Personal Access Token - create one at https://"},
      {"docs", "https://mcp.NOTION.com/mcp", "Notion Integration Token - create one at https://"},
      {"chat", "https://mcp.slack.com/mcp", "Slack Bot Token or User Token"},
      {"LINEAR", "", "Linear API Key - OAuth will be used automatically"},
      {"tickets", "https://example.com", "Personal Access Token or API Key from the service provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hint = GetServerAuthHint(c.name, c.url);
    EXPECT_EQ(hint.rfind(c.want_prefix, 0), 0u) << hint;
  }
}

TEST(Redaction, ErrorsAndReasons) {
  struct Case {
    std::string in, redacted, sanitized;
  };
  const Case cases[] = {
      {"refresh failed: access_token=abc123", "refresh failed: access_token=[REDACTED]",
       "refresh failed: access_token=[REDACTED]"},
      {"Post \"https://user:pw@example.com/mcp?token=abc#frag\": EOF",
       "Post \"https://example.com/mcp?token=[REDACTED]\": EOF", "Post \"https://example.com/mcp\": EOF"},
      {"see https://example.com/a?x=1 and http://h:8080/b#c", "see https://example.com/a?x=[REDACTED] and http://h:8080/b",
       "see https://example.com/a and http://h:8080/b"},
      {"bad https://exa mple.com/x?y=1", "bad https://exa mple.com/x?y=1", "bad https://exa mple.com/x?y=1"},
      {"bad https://example.com/%zz?y=1", "bad https://example.com/%zz?y=[REDACTED]", "bad https://example.com/%zz?y=1"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz at https://x.example/?api_key=K",
       "Authorization: Bearer [REDACTED] at https://x.example/?api_key=[REDACTED]",
       "Authorization: Bearer [REDACTED] at https://x.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactAuthError(base::New(c.in)), c.redacted);
    EXPECT_EQ(SanitizeUpstreamError(base::New(c.in)), c.sanitized);
    EXPECT_EQ(sanitizeUpstreamReason(c.in), c.sanitized);
  }
  EXPECT_EQ(RedactAuthError(std::nullopt), "");
  EXPECT_EQ(SanitizeUpstreamError(std::nullopt), "");
  EXPECT_EQ(sanitizeUpstreamReason(""), "");
}

}  // namespace
}  // namespace orvik::core
