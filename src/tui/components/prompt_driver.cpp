// A small program that runs one prompt on its terminal, for the tests that
// drive prompts through a real terminal:
//
//   prompt_driver confirm <message>
//   prompt_driver select <message> <option>...
//   prompt_driver guard
//
// After the prompt it prints "result: <answer>" (or "error: <text>") and
// the terminal's mode as "mode: icanon=<0|1> echo=<0|1>" on standard
// output; the exit code is 0, or 2 when the prompt failed.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/tui/components/confirm.h"
#include "src/tui/components/interactive_guard.h"
#include "src/tui/components/select.h"

namespace {

void PrintMode() {
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) != 0) {
    std::printf("mode: not a terminal\n");
    return;
  }
  std::printf("mode: icanon=%d echo=%d\n", (t.c_lflag & ICANON) ? 1 : 0, (t.c_lflag & ECHO) ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvik::tui::components;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;
  if (args[0] == "guard") {
    RequireInteractiveTerminal("install", "re-run with --all.");
    std::printf("guard passed\n");
    return 0;
  }
  if (args[0] == "confirm" && args.size() == 2) {
    auto answer = RunConfirm(args[1]);
    if (!answer) {
      std::printf("error: %s\n", answer.error().message().c_str());
      PrintMode();
      return 2;
    }
    std::printf("result: %s\n", *answer ? "true" : "false");
    PrintMode();
    return 0;
  }
  if (args[0] == "select" && args.size() >= 3) {
    auto index = RunSelectIndex(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (!index) {
      std::printf("error: %s\n", index.error().message().c_str());
      PrintMode();
      return 2;
    }
    std::printf("result: %d\n", *index);
    PrintMode();
    return 0;
  }
  return 64;
}
