// The `version` command: the bare version for scripts (--short) or a framed
// block with version, commit, build date, toolchain and platform.
#pragma once

#include <memory>
#include <string>

#include "lib/cmdline/command.h"

namespace orvik::cli::commands {

// VersionCmd builds the `version` command for the build's metadata.
std::unique_ptr<cmdline::Command> VersionCmd(std::string version, std::string commit, std::string date);

// RenderVersionBlock is what `version` prints on stdout without --short.
std::string RenderVersionBlock(const std::string& version, const std::string& commit, const std::string& date);

// Where the version block points readers.
inline constexpr const char* kDocumentationURL = "https://docs.orvik.dev";
inline constexpr const char* kRepositoryURL = "https://github.com/orvik-dev/orvik";

}  // namespace orvik::cli::commands
