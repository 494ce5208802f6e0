/*
 * Implements the test helpers: a directory made with mkdtemp and removed with its contents,
 * environment and working-directory overrides that put the old values back in their destructors,
 * and small file helpers that work on plain paths.
 */
#include "src/testing/temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvik::testing_util {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp fills in the trailing XXXXXX in place, so the template has to be a writable string; a
  // TMPDIR that is set but empty is treated as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvik-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go into ec instead of being thrown, since a destructor must not throw; a failed chmod
  // or removal is silently ignored and leaves files behind.
  std::error_code ec;
  // Tests may leave read-only directories; open them up before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped because chmod follows links and would change directories
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Each old value is saved before it is changed, so a name listed twice saves the original
    // value first, and the reverse restore below writes that original back last.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse undoes the changes in the opposite order to the constructor.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  old_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The non-throwing overload is used; if the old directory is gone, the process stays in the
  // current one.
  std::filesystem::current_path(old_, ec);
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  {
    // The inner scope closes the stream, so the text is flushed before chmod runs; the mode is set
    // after writing, so the final bits do not depend on the process umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // A path that cannot be examined gives 0, the same value as a file with no permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // Names come in the directory iterator's unspecified order; a missing directory throws.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Directories that already exist are fine; a failure throws.
void MakeDirs(const std::string& dir) { std::filesystem::create_directories(dir); }

}  // namespace orvik::testing_util
