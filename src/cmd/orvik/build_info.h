// Build metadata, set at build time (CMake cache variables ORVIK_VERSION,
// ORVIK_COMMIT, ORVIK_BUILD_DATE, ORVIK_REQUIRE_SIGNIN).
#pragma once

#include <string_view>

namespace orvik::buildinfo {
extern const std::string_view kVersion;
extern const std::string_view kCommit;
extern const std::string_view kDate;
// kRequireSignIn is the text of the sign-in switch; "true" turns it on.
extern const std::string_view kRequireSignIn;
}  // namespace orvik::buildinfo
