// A child process for the multi-process tests: it adds COUNT servers named
// TAG-<i> to the agent file at PATH, one guarded rewrite each.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/json/json.h"
#include "src/clients/config_files.h"

using namespace orvik;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH TAG COUNT\n", argv[0]);
    return 2;
  }
  std::string path = argv[1], tag = argv[2];
  // A non-numeric COUNT makes atoi return 0, so nothing is written and the process exits 0.
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    // Each add is a separate locked read-modify-write, so servers written meanwhile by other
    // processes are read back and kept rather than lost.
    auto st = clients::rewriteAgentFile(
        path, [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
          std::map<std::string, clients::MCPServerConfig> servers;
          // A missing or empty file starts from no servers; a file that does not parse ends the
          // run with exit code 1.
          if (current && !current->empty()) {
            auto doc = json::Parse(*current);
            if (!doc) return doc.error();
            auto cfg = clients::decodeClientConfig(*doc);
            if (!cfg) return cfg.error();
            if (cfg->MCPServers) servers = *cfg->MCPServers;
          }
          servers[tag + "-" + std::to_string(i)] = clients::MCPServerConfig{.Command = "srv", .Args = {tag}};
          auto merged = clients::mergeJSONMCPServers(current.value_or(""), servers);
          if (!merged) return merged.error();
          return std::optional<std::string>(std::move(*merged));
        });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
