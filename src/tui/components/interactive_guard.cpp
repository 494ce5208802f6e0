/*
 * Guards interactive commands. CheckInteractiveTerminal accepts at once when input and output are
 * both terminals. Otherwise it turns off colour if the error descriptor is no terminal, renders
 * the two styled lines, writes them there and refuses. RequireInteractiveTerminal applies this to
 * the standard descriptors and exits with status 1 on refusal.
 */
#include "src/tui/components/interactive_guard.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "src/tui/styles/styles.h"

namespace orvik::tui::components {

namespace {
// Keeps writing until the whole text is out. It retries when a signal interrupts the write and
// gives up quietly on any other error or a zero-byte write.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

bool CheckInteractiveTerminal(std::string_view command, std::string_view hint, int in_fd, int out_fd, int err_fd) {
  if (styles::IsTTY(in_fd) && styles::IsTTY(out_fd)) return true;
  styles::DisableColorIfNotTTY(err_fd);
  std::string text = styles::ErrorStyle.Render("orvik " + std::string(command) +
                                               " launches an interactive wizard, which needs a terminal.") +
                     "\n" + styles::FaintStyle.Render("Not an interactive terminal — " + std::string(hint)) + "\n";
  WriteAll(err_fd, text);
  return false;
}

void RequireInteractiveTerminal(std::string_view command, std::string_view hint) {
  if (!CheckInteractiveTerminal(command, hint)) std::exit(1);
}

}  // namespace orvik::tui::components
