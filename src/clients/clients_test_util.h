// Test helpers: a private home directory laid out like a user's, with a
// search path of small fake agent executables.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "src/testing/temp_dir.h"

namespace orvik::clients::testing {

// AgentHome points HOME and XDG_CONFIG_HOME (HOME/.config) at a fresh
// directory and PATH at its bin folder, which starts empty, so nothing of
// the real machine is found or run.
class AgentHome {
 public:
  AgentHome()
      : env_({{"HOME", dir_.path()},
              {"XDG_CONFIG_HOME", dir_.path() + "/.config"},
              {"PATH", dir_.path() + "/bin"}}) {
    testing_util::MakeDirs(dir_.path() + "/bin");
  }

  const std::string& home() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // Write puts text at HOME/rel, creating its directories.
  std::string Write(const std::string& rel, const std::string& text) const {
    std::string p = Path(rel);
    testing_util::MakeDirs(p.substr(0, p.rfind('/')));
    testing_util::WriteText(p, text);
    return p;
  }

  // FakeCommand puts an executable shell script named name on PATH that
  // prints output on standard output and exits with code.
  void FakeCommand(const std::string& name, const std::string& output, int code = 0) const {
    FakeScript(name, "printf '%s' '" + output + "'\nexit " + std::to_string(code) + "\n");
  }
  // FakeScript puts an executable script with the given body on PATH.
  void FakeScript(const std::string& name, const std::string& body) const {
    std::string p = Path("bin/" + name);
    testing_util::MakeDirs(p.substr(0, p.rfind('/')));
    testing_util::WriteText(p, "#!/bin/sh\n" + body, 0755);
  }

 private:
  testing_util::TempDir dir_;
  testing_util::ScopedEnv env_;
};

}  // namespace orvik::clients::testing
