// libarchive, loaded when an update is first unpacked: only that step reads
// archives, and the library brings libxml2, ICU and half a dozen
// compressors with it (some 1.5 MiB of resident memory in every process).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "lib/base/result.h"

namespace orvik::update {

// The functions used, by their own names.
#define ORVIK_LIBARCHIVE_FUNCTIONS(X)  \
  X(archive_read_new)                  \
  X(archive_read_free)                 \
  X(archive_read_support_format_zip)   \
  X(archive_read_support_format_tar)   \
  X(archive_read_support_filter_gzip)  \
  X(archive_read_open_filename)        \
  X(archive_read_next_header)          \
  X(archive_read_data)                 \
  X(archive_error_string)              \
  X(archive_entry_pathname)            \
  X(archive_entry_filetype)

struct LibArchive {
#define ORVIK_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  ORVIK_LIBARCHIVE_FUNCTIONS(ORVIK_LIBARCHIVE_MEMBER)
#undef ORVIK_LIBARCHIVE_MEMBER
};

// LoadLibArchive loads the library once; later calls return the same table,
// or the same reason it could not be loaded.
base::Result<const LibArchive*> LoadLibArchive();

}  // namespace orvik::update
