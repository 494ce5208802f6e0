/*
 * Computes the program's directories from HOME, XDG_CONFIG_HOME and the process-wide profile name.
 * The profile is a function-local static string guarded by a shared_mutex. SetProfile writes it
 * under the exclusive lock and Profile copies it under the shared lock, so a reader never sees a
 * half-written value. The path functions read the environment on every call and build paths with
 * JoinPath. JoinPath drops empty parts, so the default profile adds no segment.
 */
#include "src/config/paths.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "lib/log/log.h"
#include "src/pathutil/pathutil.h"

namespace orvik::config {

namespace {

// Function-local statics are built on first use, so a call during another file's static
// initialization still finds them ready.
std::shared_mutex& ProfileMutex() {
  static std::shared_mutex m;
  return m;
}

std::string& ProfileValue() {
  static std::string profile;
  return profile;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// JoinPath joins with "/" and leaves out empty elements.
std::string JoinPath(std::initializer_list<std::string> parts) {
  // For example, {"/h", "", "x"} gives "/h/x". No slash is added after a part that already ends in
  // '/', so {"/", "x"} gives "/x".
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

std::string ProfilePart() {
  std::string p = Profile();
  return p.empty() ? std::string() : "profiles/" + p;
}

}  // namespace

std::string SanitizeProfile(std::string_view name) {
  std::string s = pathutil::SafeSegment(name, true);
  // Example: "-dev" becomes "_-dev", so the name cannot be taken for an option.
  if (!s.empty() && s[0] == '-') s = "_" + s;
  return s;
}

void SetProfile(std::string_view name) {
  std::string sanitized = SanitizeProfile(name);
  // Only a non-empty name that changed is reported. Clearing the profile with "" never warns.
  if (!name.empty() && sanitized != name) {
    log::Warn("profile name contained unsafe characters and was sanitized",
              {{"input", std::string(name)}, {"sanitized", sanitized}});
  }
  std::unique_lock lock(ProfileMutex());
  ProfileValue() = std::move(sanitized);
}

std::string Profile() {
  std::shared_lock lock(ProfileMutex());
  return ProfileValue();
}

std::string RootDir() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return JoinPath({xdg, "orvik"});
  std::string home = Env("HOME");
  if (!home.empty()) return JoinPath({home, ".config", "orvik"});
  return ".config/orvik";
}

std::string StateRoot() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  std::string base;
  if (!xdg.empty()) {
    // A relative XDG_CONFIG_HOME names no user configuration directory.
    if (xdg[0] == '/') base = xdg;
  } else {
    std::string home = Env("HOME");
    if (!home.empty()) base = JoinPath({home, ".config"});
  }
  // A relative XDG_CONFIG_HOME leaves base empty, so "cfg" yields "orvik" here, while RootDir
  // yields "cfg/orvik".
  if (base.empty()) return "orvik";
  return JoinPath({base, "orvik"});
}

std::string DefaultConfigPath() { return JoinPath({RootDir(), ProfilePart(), "config.yaml"}); }
std::string StateDir() { return JoinPath({StateRoot(), ProfilePart()}); }
std::string TokenDir() { return JoinPath({RootDir(), ProfilePart(), "tokens"}); }
std::string ClientDir() { return JoinPath({RootDir(), ProfilePart(), "clients"}); }

}  // namespace orvik::config
