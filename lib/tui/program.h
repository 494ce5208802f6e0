// Program: the model, update and view loop of an interactive terminal
// screen.
//
// A Model holds the screen's state. The program calls Init once, then for
// every message (a key, a window size, a command's result) calls Update,
// and draws View after updates. A command returned by Init or Update runs
// on a thread of its own and sends its result back as a message
// (message.h). The program ends when Update returns Quit().
//
//   class Counter : public tui::Model {
//    public:
//     tui::Cmd Init() override { return {}; }
//     tui::Cmd Update(const tui::Msg& msg) override {
//       if (const auto* k = msg.As<tui::KeyMsg>()) {
//         if (k->String() == "enter") return tui::Quit();
//         if (k->String() == "up") ++n;
//       }
//       return {};
//     }
//     std::string View() const override { return fmt::format("n = {}\n", n); }
//     int n = 0;
//   };
//
//   auto final_model = tui::Run(std::make_unique<Counter>());
//   if (!final_model) return final_model.error();
//   int n = static_cast<Counter&>(**final_model).n;
//
// Terminal handling: when the input is a terminal it is put into raw mode
// (keys arrive one by one, nothing is echoed, ctrl+c is the key "ctrl+c",
// not a signal). Inline programs redraw their frame in place below the
// cursor and leave the last frame on screen; alternate-screen programs
// draw on a screen of their own, which is left without a trace. Either
// way the terminal mode, the cursor and the screen are restored before Run
// returns, also when it fails.
//
// Output goes to standard error unless options say otherwise: standard
// output may carry machine output.
//
// Thread safety: Run blocks its caller; Send and Quit may be called from
// any thread. Update and View run on the calling thread of Run only.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/tui/errors.h"
#include "lib/tui/key.h"
#include "lib/tui/message.h"

namespace orvik::tui {

// Model is the state of one screen.
class Model {
 public:
  virtual ~Model() = default;
  // Init returns the first command (or none).
  virtual Cmd Init() = 0;
  // Update handles one message and returns a command (or none).
  virtual Cmd Update(const Msg& msg) = 0;
  // View renders the whole screen.
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  // Keys are read from input_fd; -1 reads none (an animation that needs no
  // keys). When input_fd is a terminal it is put into raw mode.
  int input_fd = STDIN_FILENO;
  // Frames are written to output_fd.
  int output_fd = STDERR_FILENO;
  // alt_screen draws on the alternate screen instead of inline.
  bool alt_screen = false;
  // hide_cursor hides the cursor while the program runs.
  bool hide_cursor = true;
  // handle_signals reports SIGWINCH as WindowSizeMsg and ends the program
  // on SIGINT, SIGTERM and SIGHUP (restoring the terminal first). Only one
  // program at a time can handle signals.
  bool handle_signals = true;
  // context ends the program (kErrCanceled or its cause) when done.
  base::Context context = base::Context::Background();
};

class Program {
 public:
  explicit Program(std::unique_ptr<Model> model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Run runs the loop until Quit and returns the final model. Errors: the
  // terminal cannot be put into raw mode; input ended ("reading input:
  // EOF", matching base::kErrEOF) or failed; output failed; a signal
  // (kErrInterrupted, kErrProgramKilled); the context ended ("program was
  // killed: " and its error); Update, View or a command threw. Run returns
  // only after every command it started has returned; commands are told to
  // stop through their context. A Program runs once.
  base::Result<std::unique_ptr<Model>> Run();

  // Send delivers msg to the model (after Init). Messages sent after the
  // program ended are dropped.
  void Send(Msg msg);
  // Quit ends the program as if a command had returned QuitMsg.
  void Quit();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Run runs model in a new Program with options.
base::Result<std::unique_ptr<Model>> Run(std::unique_ptr<Model> model, ProgramOptions options = {});

}  // namespace orvik::tui
