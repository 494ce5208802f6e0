// Messages and commands: what flows into a model's Update, and the work a
// model asks the program to do.
//
// A Msg holds a value of any copyable type; models ask for the types they
// know. A Cmd is work run outside the update loop (on a thread of its own)
// whose result comes back as a Msg; Batch runs several at once, Sequence
// one after another, Tick after a delay; Quit ends the program.
//
//   struct DetectedMsg { std::vector<Agent> agents; };
//
//   tui::Cmd Detect() {
//     return [](const base::Context& ctx) -> tui::Msg { return DetectedMsg{FindAgents(ctx)}; };
//   }
//   tui::Cmd Model::Init() { return tui::Batch({spinner_.Tick(), Detect()}); }
//   tui::Cmd Model::Update(const tui::Msg& msg) {
//     if (const auto* d = msg.As<DetectedMsg>()) { agents_ = d->agents; return {}; }
//     if (const auto* k = msg.As<tui::KeyMsg>(); k && k->String() == "q") return tui::Quit();
//     return spinner_.Update(msg);
//   }
//
// A command receives the program's context, which is cancelled when the
// program ends; long work should watch it (base::Sleep, ctx.Done()).
//
// Thread safety: Msg and Cmd are values; a Cmd's function runs on a thread
// of its own and must not touch the model.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/base/context.h"

namespace orvik::tui {

class Msg {
 public:
  // The empty Msg is no message: a command that returns it delivers nothing.
  Msg() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Msg>>>
  Msg(T&& value) : value_(std::forward<T>(value)) {}

  bool empty() const { return !value_.has_value(); }
  // As returns the value when it is a T, else nullptr.
  template <class T>
  const T* As() const { return std::any_cast<T>(&value_); }
  template <class T>
  bool Is() const { return As<T>() != nullptr; }
  const std::type_info& type() const { return value_.type(); }

 private:
  std::any value_;
};

// QuitMsg ends the program when a command returns it.
struct QuitMsg {};

// WindowSizeMsg reports the terminal's size: once when the program starts
// (when the output is a terminal) and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

class Cmd {
 public:
  using Func = std::function<Msg(const base::Context&)>;

  enum class Kind {
    kNone,      // nothing to do
    kFunc,      // run func, deliver its message
    kBatch,     // run children concurrently
    kSequence,  // run children in order, delivering each message before the next starts
    kQuit,      // end the program once this update is done
  };

  // The default Cmd is no command.
  Cmd() = default;
  Cmd(std::nullptr_t) {}
  // A Cmd from a callable taking the program's context...
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, Cmd> &&
                                          std::is_invocable_r_v<Msg, F&, const base::Context&>,
                                      int> = 0>
  Cmd(F f) : kind_(Kind::kFunc), func_(std::move(f)) {}
  // ...or taking nothing.
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, Cmd> &&
                                          !std::is_invocable_r_v<Msg, F&, const base::Context&> &&
                                          std::is_invocable_r_v<Msg, F&>,
                                      int> = 0>
  Cmd(F f) : kind_(Kind::kFunc), func_([f = std::move(f)](const base::Context&) mutable { return f(); }) {}

  explicit operator bool() const { return kind_ != Kind::kNone; }
  Kind kind() const { return kind_; }
  // children are the commands of a batch or sequence.
  const std::vector<Cmd>& children() const { return children_; }
  // operator() runs a kFunc command on the calling thread; other kinds give
  // the empty Msg. Meant for tests and custom drivers.
  Msg operator()(const base::Context& ctx) const { return kind_ == Kind::kFunc ? func_(ctx) : Msg(); }

 private:
  friend Cmd Quit();
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Sequence(std::vector<Cmd> cmds);
  Kind kind_ = Kind::kNone;
  Func func_;
  std::vector<Cmd> children_;
};

// Quit ends the program as soon as the update that returned it is done;
// messages still queued are not delivered.
Cmd Quit();

// Batch runs cmds concurrently. Empty commands are dropped; a batch of one
// command is that command.
Cmd Batch(std::vector<Cmd> cmds);

// Sequence runs cmds one after another, each message delivered before the
// next command starts; a Quit in the list ends the program there.
Cmd Sequence(std::vector<Cmd> cmds);

// Tick waits d (or until the program ends, which delivers nothing) and then
// delivers fn(the time it fired).
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);

}  // namespace orvik::tui
