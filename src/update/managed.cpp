/*
 * Finds the managed runtime under the XDG data directory, normalises paths lexically, classifies
 * where an executable is installed and compares version strings. ClassifyExecutablePath cleans its
 * input once and tests the classes in a fixed order, so a managed-runtime match wins over
 * Homebrew, dev and system matches. ShouldApplyManagedUpdate combines the configuration switch
 * with that classification of the resolved running executable.
 */
#include "src/update/managed.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/strings.h"
#include "src/config/config.h"
#include "src/update/update.h"

namespace orvik::update {
namespace {

std::string_view TrimV(std::string_view s) {
  s = base::TrimSpace(s);
  // Only one leading "v" goes, after trimming: " v1.2" becomes "1.2", "vv1" becomes "v1".
  if (base::HasPrefix(s, "v")) s.remove_prefix(1);
  return s;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<std::string> managedRuntimeRootDir() {
  // A set but empty XDG_DATA_HOME counts as unset; HOME is preferred over the password database
  // entry.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/orvik";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return base::New("$HOME is not defined");
  return home + "/.local/share/orvik";
}

base::Result<std::string> ManagedRuntimeDir() {
  auto root = managedRuntimeRootDir();
  if (!root) return root.error();
  return *root + "/bin";
}

base::Result<std::string> ManagedRuntimePath() {
  auto dir = ManagedRuntimeDir();
  if (!dir) return dir.error();
  return *dir + "/orvik";
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // Empty elements from doubled or trailing slashes are dropped like ".".
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // ".." pops a real element; with nothing to pop it is kept on a relative path, so "../a/.."
      // cleans to "..", and dropped on a rooted path, since "/.." is "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += "/";
    result += out[k];
  }
  // A relative path that cancels out, such as "a/..", ends empty and becomes ".".
  return result.empty() ? "." : result;
}

bool samePath(std::string_view a, std::string_view b) { return cleanPath(a) == cleanPath(b); }

bool isHomebrewPath(std::string_view p) {
  return base::Contains(p, "/Cellar/") || base::HasPrefix(p, "/opt/homebrew/bin/") ||
         base::HasPrefix(p, "/opt/homebrew/opt/");
}

bool isInGitWorkTree(std::string_view dir) {
  std::string d = cleanPath(dir);
  for (;;) {
    struct stat st {};
    // Probing from "/" uses "/.git", not "//.git"; lstat means a .git file or symlink counts as
    // well as a directory.
    std::string probe = (d == "/" ? "" : d) + "/.git";
    if (::lstat(probe.c_str(), &st) == 0) return true;
    // The search stops after checking "/" (or "." for relative input), because ParentDir of either
    // returns itself.
    if (d == "/" || d == ".") return false;
    d = ParentDir(d);
  }
}

bool isDevPath(std::string_view p) {
  // CMake's own working folder inside a build tree marks a build output.
  if (base::Contains(p, "/CMakeFiles/")) return true;
  return isInGitWorkTree(ParentDir(std::string(p)));
}

std::string ClassifyExecutablePath(std::string_view path) {
  std::string p = cleanPath(path);
  // A managed path that cannot be resolved just skips this class instead of failing the
  // classification.
  if (auto managed = ManagedRuntimePath(); managed && samePath(p, *managed)) return std::string(kClassManagedRuntime);
  if (isHomebrewPath(p)) return std::string(kClassHomebrew);
  if (isDevPath(p)) return std::string(kClassDev);
  if (p == "/usr/local/bin/orvik" || p == "/usr/bin/orvik") return std::string(kClassSystem);
  return std::string(kClassOther);
}

bool ManagedRuntimeMigrationEnabled(const config::Config* cfg) {
  if (!cfg) return false;
  if (const char* v = std::getenv("ORVIK_NO_UPDATE_CHECK"); v && std::string_view(v) == "1") return false;
  return cfg->Update.Enabled;
}

bool ShouldApplyManagedUpdate(const config::Config* cfg) {
  if (!ManagedRuntimeMigrationEnabled(cfg)) return false;
  auto exe = resolvedCurrentExecutable();
  if (!exe) return false;
  std::string cls = ClassifyExecutablePath(*exe);
  // Homebrew, dev and other installs are left alone, and a failed executable lookup also means no
  // update.
  return cls == kClassManagedRuntime || cls == kClassSystem;
}

bool sameVersion(std::string_view a, std::string_view b) {
  std::string_view x = TrimV(a), y = TrimV(b);
  // Two empty or blank strings are never the same version.
  return !x.empty() && x == y;
}

bool sameOrNewerVersion(std::string_view candidate, std::string_view reference) {
  if (sameVersion(candidate, reference)) return true;
  std::string_view c = TrimV(candidate), r = TrimV(reference);
  // An unparseable reference accepts any candidate, while an unparseable candidate against a valid
  // reference is rejected; both come after the equality test, so "v1.x" still matches "1.x".
  if (!parseSemver(r).valid) return true;
  if (!parseSemver(c).valid) return false;
  return semverNewer(c, r);
}

}  // namespace orvik::update
