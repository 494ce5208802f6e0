#include "src/authredact/authredact.h"

#include <gtest/gtest.h>

namespace orvik::authredact {
namespace {

TEST(Text, RedactsCredentialValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      {"access_token=abc123", "access_token=[REDACTED]"},
      {R"({"client_secret": "s3cr3t.value"})", R"({"client_secret": "[REDACTED]"})"},
      {R"({"refresh_token":"r-1/2+3="})", R"({"refresh_token":"[REDACTED]"})"},
      {"ID_TOKEN : eyJhbGciOi.x.y", "ID_TOKEN : [REDACTED]"},
      {"x-api-key: K123", "x-api-key: [REDACTED]"},
      {"X_API_KEY=K123", "X_API_KEY=[REDACTED]"},
      {"apikey=abc api-key=def api_key=ghi", "apikey=[REDACTED] api-key=[REDACTED] api_key=[REDACTED]"},
      {"api_token: tok", "api_token: [REDACTED]"},
      {"PASSWORD=hunter2 and more", "PASSWORD=[REDACTED] and more"},
      {"passwd:pw", "passwd:[REDACTED]"},
      // Inside a longer word the name still counts.
      {"mysecret=abc", "mysecret=[REDACTED]"},
      // The value stops at the first character outside its set.
      {"password=abc;def", "password=[REDACTED];def"},
      {"Authorization: Bearer abcdefghijklmnop1234", "Authorization: Bearer [REDACTED]"},
      {"bearer\tABCDEFGHIJKLMNOP", "bearer\t[REDACTED]"},
      {"Basic dXNlcjpwYXNzd29yZA==", "Basic [REDACTED]"},
      // Shorter than 16 characters: not taken for a credential.
      {"Bearer short-token", "Bearer short-token"},
      {"Bearer 123456789012345", "Bearer 123456789012345"},
      {"token=abc", "token=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Text(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvik::authredact
