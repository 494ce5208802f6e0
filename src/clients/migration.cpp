/*
 * Builds the gateway's own entry for agent configs: the argument list that starts it with an
 * optional profile and config path, and the path of the executable to run.
 */
#include "src/clients/migration.h"

#include <unistd.h>

#include <climits>

#include "src/clients/detector.h"
#include "src/config/paths.h"

namespace orvik::clients {

std::vector<std::string> BuildOrvikStartArgs(std::string_view profile, std::string_view config_path) {
  std::vector<std::string> args = {"start"};
  std::string p = config::SanitizeProfile(profile);
  // A profile that sanitizes to empty adds no flag.
  if (!p.empty()) {
    args.push_back("--profile");
    args.push_back(p);
  }
  if (!config_path.empty()) {
    args.push_back("--config");
    args.push_back(std::string(config_path));
  }
  return args;
}

base::Result<std::string> GetOrvikBinaryPath() {
  char buf[PATH_MAX];
  // readlink does not null-terminate, so its returned length builds the string. When it fails, n
  // is -1 and the fixed candidates are tried in order.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  for (const char* c : {"/usr/local/bin/orvik", "/usr/bin/orvik", "~/.local/bin/orvik", "~/go/bin/orvik"}) {
    std::string p = expandPath(c);
    if (pathExists(p)) return p;
  }
  return base::New("orvik binary not found");
}

}  // namespace orvik::clients
