/*
 * Implements a log sink that appends to one file per stream and time slot, inside an owner-only
 * directory. Write computes the slot for the current clock. When no file is open or the slot has
 * changed, Rotate closes the old descriptor and opens or creates the slot's file, then CleanUp
 * deletes the oldest files of the same stream beyond the limit. Problems found during rotation are
 * gathered as warnings under the lock and logged only after the lock is released. Close marks the
 * writer closed, so later writes fail.
 */
#include "src/logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/strings.h"
#include "src/logging/slot.h"

namespace orvik::logging {

namespace {

// Owner-only modes: new directories and files are created with them, and MakePrivate resets
// existing ones to them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// SysError reads like "open /path: permission denied".
base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // Lowercasing the first letter of the strerror text lets the reason continue the sentence, as in
  // "open PATH: is a directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Errorf("{} {}: {}", op, path, text);
}

base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  // An existing path ends the recursion. If that path is not a directory, the error names it with
  // ENOTDIR, as happens when a plain file sits where a parent should be.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
    return base::Ok();
  }
  size_t slash = dir.find_last_of('/');
  // Parents are created first, walking upward; slash > 0 stops at a leading slash, so "/a" makes
  // no recursive call for the root.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  // EEXIST is accepted because the directory may appear between the stat and the mkdir, for
  // example when another process creates it.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return base::Ok();
}

// Tighten a file or directory that an older build or another tool made
// readable by others; it is ours, and it holds payloads.
void MakePrivate(int fd, mode_t want) {
  struct stat st;
  // Only entries owned by the effective user are changed. A failed fstat or a different owner
  // leaves the mode as it is, and a failed fchmod is ignored.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0777) != want) (void)::fchmod(fd, want);
}

}  // namespace

base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string dir, std::string stream,
                                                                base::Duration interval, int max_files) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto st = MkdirAll(dir); !st) return base::Wrap(st.error(), "creating log directory");
  // Opening the directory lets MakePrivate tighten it even when it already existed; if the open
  // fails, the mode is left as it is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    MakePrivate(dfd, kDirMode);
    ::close(dfd);
  }
  // The constructor is private, so make_shared cannot reach it, and this friend factory uses new
  // instead.
  std::shared_ptr<RotatingWriter> w(new RotatingWriter());
  w->dir_ = std::move(dir);
  w->stream_ = std::move(stream);
  w->rotationInterval_ = interval;
  w->maxFiles_ = max_files;
  w->nowFunc_ = base::Now;
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingWriter::SetNowFunc(base::NowFunc now) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null function restores the real clock, so Write never calls an empty function.
  nowFunc_ = now ? std::move(now) : base::NowFunc(base::Now);
}

base::Status RotatingWriter::Write(std::string_view bytes) {
  std::vector<Warning> warnings;
  base::Status result = base::Ok();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::New("write to closed RotatingWriter");
    base::Time slot = SlotTime(nowFunc_(), rotationInterval_);
    // fd_ < 0 covers the first write and a failed earlier open. Any change of slot, forward or
    // backward, triggers a rotation.
    if (fd_ < 0 || slot != currentSlot_) {
      if (auto st = Rotate(slot, warnings); !st) result = base::Wrap(st.error(), "rotating log file");
    }
    if (result) {
      ssize_t n;
      do {
        // The whole buffer goes out in one write on an O_APPEND descriptor, so a line stays whole
        // when several processes append to the same file; EINTR is retried.
        n = ::write(fd_, bytes.data(), bytes.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        result = SysError("write", LogFileName(stream_, currentSlot_), errno);
      } else if (static_cast<size_t>(n) != bytes.size()) {
        result = base::Errorf("write {}: short write", LogFileName(stream_, currentSlot_));
      }
    }
  }
  // Delivered without the lock: the default logger may write through this
  // very writer.
  for (auto& w : warnings) log::Warn(w.message, std::move(w.attrs));
  return result;
}

base::Status RotatingWriter::Rotate(base::Time slot, std::vector<Warning>& warnings) {
  if (fd_ >= 0) {
    // A close error becomes a warning, but fd_ is reset either way so the old descriptor is never
    // used again.
    if (::close(fd_) != 0) {
      warnings.push_back({"closing rotated log file",
                          {{"error", SysError("close", dir_ + "/" + LogFileName(stream_, currentSlot_), errno)},
                           {"stream", stream_}}});
    }
    fd_ = -1;
  }
  std::string name = LogFileName(stream_, slot);
  std::string path = dir_ + "/" + name;
  // O_APPEND places each write at the current end of the file. An existing slot file, such as one
  // reopened after the clock stepped back, keeps its earlier lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    // On failure fd_ stays -1 and currentSlot_ keeps its old value, so the next Write tries to
    // rotate again.
    return base::Wrapf(SysError("open", path, errno), "opening log file {}", name);
  }
  MakePrivate(fd, kFileMode);
  fd_ = fd;
  currentSlot_ = slot;
  // CleanUp runs after currentSlot_ is updated, so it recognizes the newly opened file as the
  // current one.
  CleanUp(warnings);
  return base::Ok();
}

void RotatingWriter::CleanUp(std::vector<Warning>& warnings) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  const std::string prefix = "orvik." + stream_ + ".";
  const std::string current = LogFileName(stream_, currentSlot_);
  std::vector<std::string> paths;
  bool have_current = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Only names that start with this stream's prefix and end in .log are counted, so other
    // streams' files are never candidates.
    if (n.size() >= prefix.size() + 4 && base::HasPrefix(n, prefix) && base::HasSuffix(n, ".log")) {
      // The open file is never a candidate: after the clock stepped back it
      // may be the oldest, and removing it would lose every line written.
      if (n == current) {
        have_current = true;
        continue;
      }
      paths.push_back(dir_ + "/" + std::string(n));
    }
  }
  ::closedir(d);
  // The open file counts toward the limit even though it is never removed.
  size_t total = paths.size() + (have_current ? 1 : 0);
  if (maxFiles_ <= 0 || total <= static_cast<size_t>(maxFiles_)) return;
  // With the same prefix, names differ only in their UTC stamp, so sorting puts the oldest slots
  // at the front.
  std::sort(paths.begin(), paths.end());
  // Example: with a limit of 2, the current 10:00 file plus 10:10 and 10:15 give a total of 3 and
  // an excess of 1, so 10:10 is removed. Capping at paths.size() keeps the index in range.
  size_t excess = std::min(total - static_cast<size_t>(maxFiles_), paths.size());
  for (size_t i = 0; i < excess; ++i) {
    // A failed removal adds a warning and the loop goes on to the next file.
    if (::unlink(paths[i].c_str()) != 0) {
      warnings.push_back({"removing old log file", {{"error", SysError("remove", paths[i], errno)}, {"path", paths[i]}}});
    }
  }
}

base::Status RotatingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // closed_ is set first; a second Close then finds fd_ at -1 and returns Ok.
  closed_ = true;
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  // fd_ is cleared before close, so the descriptor is never closed twice, even when close fails.
  fd_ = -1;
  if (::close(fd) != 0) return SysError("close", dir_ + "/" + LogFileName(stream_, currentSlot_), errno);
  return base::Ok();
}

}  // namespace orvik::logging
