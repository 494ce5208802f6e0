/*
 * Writes a file by creating a uniquely named temporary sibling in the target's directory, writing
 * and syncing it, then renaming it over the target. Callers pass small tagged Option values, which
 * Option::Apply folds into an Options struct in order. When a directory mode is given, MkdirAll
 * first creates any missing directories. ResolveTarget can follow a symlink, so the link stays and
 * its destination is replaced.
 */
#include "src/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "lib/base/os.h"

namespace orvik::atomicfile {

// Mode and PreserveMode both set mode, so whichever comes later in the list wins. For PreserveMode
// the bits are the fallback used when the target does not exist.
void Option::Apply(Options& o) const {
  switch (kind_) {
    case Kind::kMode:
      o.mode = bits_;
      o.preserve = false;
      break;
    case Kind::kPreserve:
      o.mode = bits_;
      o.preserve = true;
      break;
    case Kind::kDirMode:
      o.dir_mode = bits_;
      break;
    case Kind::kResolve:
      o.resolve_symlinks = true;
      break;
  }
}

Option Mode(mode_t bits) { return Option(Option::Kind::kMode, bits); }
Option PreserveMode(mode_t fallback) { return Option(Option::Kind::kPreserve, fallback); }
Option DirMode(mode_t bits) { return Option(Option::Kind::kDirMode, bits); }
Option ResolveSymlinks() { return Option(Option::Kind::kResolve, 0); }

namespace {

// For example, "a/b" gives "a", "b" gives ".", and "/b" gives "/".
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // An existing path is accepted only if it is a directory; anything else is ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  // Recursion stops at "." or "/", which always exist.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // EEXIST is accepted when the path turns out to be a directory, for example one created by
    // someone else between the stat and the mkdir.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::PathError("mkdir", dir, e);
  }
  // mkdir's mode is reduced by the umask, so chmod sets the exact bits on each directory created
  // here.
  if (::chmod(dir.c_str(), mode) != 0) return base::PathError("chmod", dir, errno);
  return base::Ok();
}

namespace {

std::string RandomDigits() {
  // One generator per thread, seeded once. The modulo gives up to ten decimal digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

base::Result<std::string> ResolveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    // A missing path is used as given, so a new file is created there.
    if (e == ENOENT) return path;
    return base::PathError("lstat", path, e);
  }
  if (!S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  // realpath resolves every link in the path. If it fails, for example for a dangling link,
  // readlink follows this one link only.
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  // One byte is kept free in buf, so the link text can never fill it.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return base::PathError("readlink", path, errno);
  std::string link(buf, static_cast<size_t>(n));
  if (!link.empty() && link[0] == '/') return link;
  // A relative link target is taken as relative to the link's own directory.
  return Dir(path) + "/" + link;
}

base::Status WriteFile(const std::string& path, std::string_view data,
                       const std::vector<Option>& options) {
  Options o;
  for (const Option& opt : options) opt.Apply(o);

  std::string target = path;
  if (o.resolve_symlinks) {
    auto r = ResolveTarget(path);
    if (!r) return base::Wrapf(r.error(), "failed to resolve {}", path);
    target = *r;
  }

  // Plain Mode keeps special bits such as setuid. PreserveMode copies only the permission bits,
  // from the existing target or the fallback.
  mode_t mode = o.mode & 07777;
  if (o.preserve) {
    struct stat st;
    mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0777) : (o.mode & 0777);
  }

  std::string dir = Dir(target);
  // A dir_mode of 0 means the directory must already exist.
  if (o.dir_mode != 0) {
    if (auto s = MkdirAll(dir, o.dir_mode); !s) return base::Wrap(s.error(), "failed to create directory");
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary name sits in the target's own directory, so the rename stays within one
    // filesystem.
    tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + Base(target) + ".tmp." + RandomDigits();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL never reuses an existing name. Only a name clash retries, up to 100 times; any other
    // error ends the loop.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::Wrap(base::PathError("open", tmp, errno), "failed to create temp file");

  // Closes the descriptor if it is still open and removes the temporary file, so a failure leaves
  // the target untouched.
  auto fail = [&](const char* what, base::Error cause) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Wrap(cause, what);
  };

  // Sets the mode on the descriptor, because open created the file 0600 under the umask.
  if (::fchmod(fd, mode) != 0) return fail("failed to set file permissions", base::PathError("chmod", tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    // write may store fewer bytes than asked, so the loop continues from off. EINTR retries the
    // same chunk.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write temp file", base::PathError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  // Synced so that a machine crash after the rename cannot leave an empty
  // file in place of the old one.
  if (::fsync(fd) != 0) return fail("failed to sync temp file", base::PathError("sync", tmp, errno));
  int rc = ::close(fd);
  // fd is cleared before rc is checked, so fail never closes the descriptor a second time.
  fd = -1;
  if (rc != 0) return fail("failed to close temp file", base::PathError("close", tmp, errno));
  // rename replaces the target in one step. On failure the temporary file is removed and the
  // target keeps its old contents.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail("failed to rename temp file", base::PathError("rename", tmp + " " + target, e));
  }
  return base::Ok();
}

}  // namespace orvik::atomicfile
