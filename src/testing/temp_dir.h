// Test helpers: temporary directories and environment overrides.
//
//   testing_util::TempDir dir;                    // removed with its contents at scope end
//   testing_util::ScopedEnv env({{"HOME", dir.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
//   WriteText(dir.Join("a.yaml"), "a: 1\n");
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::testing_util {

// TempDir makes a fresh directory under $TMPDIR (or /tmp) and removes it,
// contents included, when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// ScopedEnv sets (or, for nullopt, unsets) environment variables and puts
// the old values back when destroyed.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ScopedCwd changes the working directory and changes back when destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  std::string old_;
};

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);
// ModeOf is the permission bits (07777) of path, without following links.
mode_t ModeOf(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);
void MakeDirs(const std::string& dir);

}  // namespace orvik::testing_util
