#include "src/redact/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::redact {
namespace {

// Token-shaped inputs are assembled from pieces so no literal in this file
// looks like a live credential to a scanner.
std::string Rep(char c, int n) { return std::string(n, c); }

TEST(Text, MasksEachCredentialShape) {
  struct Case {
    std::string name, in, want;
  };
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabcd\n-----END RSA PRIVATE KEY-----";
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text stays", "connected to filesystem in 12ms", "connected to filesystem in 12ms"},
      {"bearer keeps word and blank", "Authorization: Bearer abc.DEF_123-x~+/==",
       "Authorization: Bearer [REDACTED]"},
      {"bearer any case", "bearer\tXYZ", "bearer\t[REDACTED]"},
      {"anthropic", "key=" + std::string("sk-") + "ant-" + Rep('a', 24) + " end", "key=[REDACTED] end"},
      {"openai", std::string("sk-") + "proj" + Rep('B', 22), "[REDACTED]"},
      {"github classic", std::string("gh") + "p_" + Rep('Z', 36), "[REDACTED]"},
      {"github short is kept", std::string("gh") + "p_" + Rep('Z', 10), std::string("gh") + "p_" + Rep('Z', 10)},
      {"github fine-grained", std::string("github") + "_pat_" + Rep('q', 55), "[REDACTED]"},
      {"aws key id", "id " + std::string("AK") + "IA" + Rep('7', 16) + " x", "id [REDACTED] x"},
      {"aws key id too long kept", std::string("AK") + "IA" + Rep('7', 17), std::string("AK") + "IA" + Rep('7', 17)},
      {"slack token", std::string("xo") + "xb-1234-5678-abcdef", "[REDACTED]"},
      {"slack webhook", "url: https://hooks.slack.com/services/T00ABC/B99XYZ/" + Rep('k', 24), "url: [REDACTED]"},
      {"jwt", std::string("ey") + "J" + Rep('h', 12) + "." + Rep('p', 12) + "." + Rep('s', 8), "[REDACTED]"},
      {"pem block", "before\n" + pem + "\nafter", "before\n[REDACTED]\nafter"},
      {"two pem blocks", pem + " and " + pem, "[REDACTED] and [REDACTED]"},
      {"postgres with password", "dsn postgresql://app:s3cret@db.internal:5432/prod?ssl=1 next",
       "dsn [REDACTED] next"},
      {"postgres without password kept", "postgres://app@db/prod", "postgres://app@db/prod"},
      {"deploy key", "dk_" + Rep('9', 12), "[REDACTED]"},
      {"key-like word", "api_" + Rep('x', 16) + " and TOKEN-" + Rep('y', 20), "[REDACTED] and [REDACTED]"},
      {"key-like word too short kept", "api_" + Rep('x', 15), "api_" + Rep('x', 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvik::redact
