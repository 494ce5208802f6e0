// Package atomicfile writes whole files so that readers, other processes
// included, see the old content or the new one and never a partial file.
//
//   auto st = atomicfile::WriteFile(path, text, {atomicfile::Mode(0600), atomicfile::DirMode(0700)});
//
// `WriteFile` creates a temporary file named "." + base name + ".tmp." +
// random digits in the target's directory, gives it the final mode exactly
// (the process's file-creation mask does not apply), writes, syncs it to
// disk, closes it and renames it over the target; on any failure the
// temporary file is removed and the target is left as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace orvik::atomicfile {

// Options is the record the option values change, in the order given.
struct Options {
  mode_t mode = 0600;
  bool preserve = false;
  mode_t dir_mode = 0;  // 0: create no directory
  bool resolve_symlinks = false;
};

// Option is one change of the record.
class Option {
 public:
  void Apply(Options& o) const;

 private:
  enum class Kind { kMode, kPreserve, kDirMode, kResolve };
  Option(Kind k, mode_t bits) : kind_(k), bits_(bits) {}
  friend Option Mode(mode_t);
  friend Option PreserveMode(mode_t);
  friend Option DirMode(mode_t);
  friend Option ResolveSymlinks();
  Kind kind_;
  mode_t bits_;
};

// Mode sets the file's permission bits and turns preserving off.
Option Mode(mode_t bits);
// PreserveMode keeps the permission bits (0777 part) of an existing target,
// and uses `fallback` for a new one.
Option PreserveMode(mode_t fallback);
// DirMode creates the target's directory and its missing parents with
// exactly these bits; without it no directory is created.
Option DirMode(mode_t bits);
// ResolveSymlinks writes through a symbolic link to the file it points to
// and keeps the link (see ResolveTarget).
Option ResolveSymlinks();

// WriteFile writes data to path atomically. Errors: "failed to resolve %s:
// %w", "failed to create directory: %w", "failed to create temp file: %w",
// "failed to set file permissions: %w", "failed to write temp file: %w",
// "failed to sync temp file: %w", "failed to close temp file: %w",
// "failed to rename temp file: %w"; the causes read like "open /x: no such
// file or directory" (base::PathError, so base::kErrNotExist and its kin
// are found in the chain). Takes no lock: the last
// of two concurrent writers wins, whole.
base::Status WriteFile(const std::string& path, std::string_view data,
                       const std::vector<Option>& options = {});

// ResolveTarget is the file a write through `path` reaches: path itself
// when it does not exist or is not a symbolic link; else the fully resolved
// path; when that fails (a dangling link), the link's text read once, taken
// against the link's directory when relative.
base::Result<std::string> ResolveTarget(const std::string& path);

// MkdirAll creates dir and its missing parents; each directory it creates
// gets exactly `mode`, whatever the file-creation mask. Errors read "mkdir
// DIR: reason".
base::Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace orvik::atomicfile
