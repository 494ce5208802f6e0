/*
 * Turns errno values into lower-case text and into "OP PATH: text" errors. Those errors carry a
 * sentinel for the does-not-exist, already-exists and permission classes, which callers test with
 * Is. ReadFile reads a whole file and reports failures in that same form.
 */
#include "lib/base/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvik::base {

const Error kErrNotExist = Sentinel("file does not exist");
const Error kErrExist = Sentinel("file already exists");
const Error kErrPermission = Sentinel("permission denied");

std::string ErrnoText(int err) {
  char buf[256];
  // Assigning the result to a string relies on the GNU strerror_r, which returns a pointer to the
  // text, in buf or elsewhere; the string copies it.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
  switch (err) {
    // WrapWithText keeps the full path text as the message while Is still finds the sentinel.
    case ENOENT: return WrapWithText(kErrNotExist, std::move(text));
    case EEXIST: return WrapWithText(kErrExist, std::move(text));
    case EACCES:
    case EPERM: return WrapWithText(kErrPermission, std::move(text));
    default: return New(std::move(text));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace orvik::base
