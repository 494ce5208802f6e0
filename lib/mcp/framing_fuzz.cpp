// Newline framing of a stdio connection over arbitrary bytes: every line
// comes out whole, none over the limit, oversized lines fail one read each
// and reading goes on to the end of the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mcp/internal/fd_connection.h"
#include "lib/mcp/transport.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit, so both sides of it are reached.
  size_t max = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(p[1], input.data() + off, std::min<size_t>(input.size() - off, 7));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  {
    mcp::internal::FdConnection conn(p[0], -1, /*own_fds=*/false, max, "in", "out");
    auto ctx = base::Context::Background();
    size_t lines = 0;
    for (;;) {
      auto line = conn.Read(ctx);
      if (!line) {
        if (base::Is(line.error(), base::kErrEOF)) break;
        if (!base::Is(line.error(), mcp::kErrMessageTooLarge)) std::abort();
        continue;
      }
      if (line->find('\n') != std::string::npos) std::abort();
      if (line->size() > max) std::abort();
      if (++lines > input.size() + 1) std::abort();
    }
  }
  writer.join();
  ::close(p[0]);
  return 0;
}
