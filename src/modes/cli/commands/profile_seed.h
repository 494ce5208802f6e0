// Seeding of the workspace connector profile: every entry of the profile in
// the hub section becomes a configured connector through the add pipeline,
// with a status per entry so later passes retry only what can still pass.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace orvik::cli::commands {

// applyProfileSeed runs one pass; it prints its summary on stderr itself.
base::Status applyProfileSeed(const base::Context& ctx, const std::string& path);
// applyProfileSeedBounded is applyProfileSeed within 120 s, the wait for
// the configuration lock included.
base::Status applyProfileSeedBounded(const std::string& path);

}  // namespace orvik::cli::commands
