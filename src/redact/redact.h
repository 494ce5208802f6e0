// Masking credential-shaped text before it leaves the device (the
// diagnostics report).
#pragma once

#include <string>
#include <string_view>

namespace orvik::redact {

// `Text` replaces credential-shaped runs with "[REDACTED]": bearer tokens
// (the word and its white space kept), vendor API keys and tokens (Anthropic,
// OpenAI, GitHub, AWS key ids, Slack tokens and incoming webhooks), JSON Web
// Tokens, PEM private-key blocks, PostgreSQL URLs with a password, Hub deploy
// keys and key-like words ("api_…", "token-…" with 16 or more characters
// after the separator). The patterns run one after the other, each on the
// output of the one before. An empty text stays empty. Thread-safe.
std::string Text(std::string_view text);

}  // namespace orvik::redact
