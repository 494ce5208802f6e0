// Masking of secrets in every text the gateway keeps about a call (audit
// events, trace records, logs): each occurrence of a secret pattern, and of
// each text a secret finding carried, becomes "[REDACTED]", whichever
// guardrail or match carried it and whatever the enforcement mode.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvik::engine {

// ExtraSecretPatterns: the kinds of secrets that the credential policy
// checks besides its configured list, read from the built-in policy's
// `extra_secret_patterns`.
const std::vector<std::string>& ExtraSecretPatterns();

class SecretMasker {
 public:
  // patterns are RE2 expressions (invalid ones are skipped); values are
  // texts to mask verbatim.
  SecretMasker(const std::vector<std::string>& patterns, std::vector<std::string> values);
  bool empty() const { return !re_ && values_.empty(); }
  // HasValues: texts to mask verbatim were given (a secret was found).
  bool HasValues() const { return !values_.empty(); }
  // Mask masks plain text.
  std::string Mask(std::string_view text) const;
  // MaskJSON masks the member names and string values of a JSON text,
  // keeping its layout when nothing changed; text that is not JSON is
  // masked as plain text.
  std::string MaskJSON(std::string_view text) const;
  // Finds reports whether Mask or MaskJSON could change the text: a cheap
  // test on the text as it stands (escapes count as a possible finding).
  bool Finds(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::vector<std::string> values_;
};

}  // namespace orvik::engine
