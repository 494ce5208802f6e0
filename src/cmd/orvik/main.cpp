#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/cmd/orvik/build_info.h"
#include "src/modes/cli/cli.h"

int main(int argc, char** argv) {
  // The gateway answers each request on a thread of its own; glibc would
  // give each busy thread its own heap arena (up to eight per core), and
  // memory freed in one arena is not reused by the others, so the resident
  // size would climb with the number of threads a burst has seen. Eight
  // arenas keep it flat (the same peak as two after 100k calls), while two
  // made the threads of eight calls in flight queue on the arenas' locks:
  // the store's writer frees what the callers allocated.
  mallopt(M_ARENA_MAX, 8);
  // Blocks of a megabyte and more (the text and tree of a big message) get
  // pages of their own that go back to the system when freed. Left to
  // itself glibc raises that threshold after the first such free, and later
  // big messages then stay in the heap as resident memory.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  orvik::cli::SetBuildInfo({
      .version = std::string(orvik::buildinfo::kVersion),
      .commit = std::string(orvik::buildinfo::kCommit),
      .date = std::string(orvik::buildinfo::kDate),
      .require_signin_setting = std::string(orvik::buildinfo::kRequireSignIn),
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  orvik::base::Status st = orvik::cli::Execute(args);
  if (!st) {
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
