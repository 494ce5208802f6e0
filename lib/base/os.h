// Operating-system errors and small file helpers.
//
//   auto text = base::ReadFile("/etc/hostname");
//   if (!text && base::Is(text.error(), base::kErrNotExist)) { ... }
//   // text.error().message() == "open /etc/hostname: no such file or directory"
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvik::base {

// Sentinels found in the chain of PathError results by errno class.
extern const Error kErrNotExist;    // "file does not exist"
extern const Error kErrExist;       // "file already exists"
extern const Error kErrPermission;  // "permission denied"

// ErrnoText is strerror(err) with a lower-case first letter, the form error
// classifiers match ("no such file or directory", "connection refused").
std::string ErrnoText(int err);

// PathError makes "OP PATH: <errno text>", with kErrNotExist, kErrExist or
// kErrPermission in its chain when err is of that class.
Error PathError(std::string_view op, std::string_view path, int err);

// ReadFile reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// PathExists reports whether path names anything (links are followed).
bool PathExists(const std::string& path);

}  // namespace orvik::base
