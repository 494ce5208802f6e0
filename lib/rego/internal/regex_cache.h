// Compiled RE2 expressions, one per pattern text, shared by all threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace orvik::rego::internal {

struct CompiledRegex {
  std::unique_ptr<re2::RE2> re;  // null when the pattern is invalid
  std::string error;
  ~CompiledRegex();
};

// GetRegex returns the compiled pattern (cached); never null.
std::shared_ptr<const CompiledRegex> GetRegex(std::string_view pattern);

// FastRegex is GetRegex behind a small per-thread cache keyed by the
// pattern string's address (checked against its text), so the common case
// takes no lock and hashes nothing. The reference stays valid until this
// thread's next FastRegex call.
const CompiledRegex& FastRegex(const std::string& pattern);

}  // namespace orvik::rego::internal
