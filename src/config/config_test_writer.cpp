// Test child: runs the configuration writer protocol many times.
//
//   orvik_config_test_writer append PATH NAME COUNT
//     appends "0".."COUNT-1" to the args of connector NAME, one update each
//   orvik_config_test_writer loop PATH
//     rewrites a large configuration for ever, bumping a counter each time
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/config/config.h"

using namespace orvik;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], path = argv[2];
  if (mode == "append" && argc == 5) {
    std::string name = argv[3];
    int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      auto r = config::UpdateConfigFile(path, [&](config::Config& c) {
        config::UpstreamServer& s = c.Upstream[name];
        s.Command = "server-" + name;
        s.Args.push_back(std::to_string(i));
        return base::Status(base::Ok());
      });
      if (!r) {
        std::fprintf(stderr, "update failed: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "loop") {
    for (long n = 0;; ++n) {
      auto r = config::UpdateConfigFile(path, [&](config::Config& c) {
        for (int i = 0; i < 300; ++i) {
          config::UpstreamServer& s = c.Upstream["server-" + std::to_string(i)];
          s.Command = "npx";
          s.Args = {"-y", "@example/server-" + std::to_string(i), std::string(200, 'x')};
          s.Env["ROUND"] = std::to_string(n);
          s.Enabled = (n + i) % 2 == 0;
        }
        c.Server.Name = "round-" + std::to_string(n);
        return base::Status(base::Ok());
      });
      if (!r) {
        std::fprintf(stderr, "update failed: %s\n", r.error().message().c_str());
        return 1;
      }
    }
  }
  return 2;
}
