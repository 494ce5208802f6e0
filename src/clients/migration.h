// The gateway's own entry in an agents' lists: the executable written into
// it and its start arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace orvik::clients {

// `BuildOrvikStartArgs` is "start", then "--profile" and the sanitized
// profile when that is not empty, then "--config" and the path when given.
std::vector<std::string> BuildOrvikStartArgs(std::string_view profile, std::string_view config_path);

// `GetOrvikBinaryPath` is the running executable's path; when the system
// cannot say, the first of /usr/local/bin/orvik, /usr/bin/orvik,
// ~/.local/bin/orvik and ~/go/bin/orvik that exists; else the error
// "orvik binary not found".
base::Result<std::string> GetOrvikBinaryPath();

}  // namespace orvik::clients
